#include "ui/PageKeys.h"

#include <QApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QTabWidget>

namespace tollmarsh
{

namespace
{

// The first control of `page` that Tab would reach, or null.
QWidget* FirstTabStop(QWidget* page)
{
    for (QWidget* widget = page->nextInFocusChain(); widget != page; widget = widget->nextInFocusChain())
    {
        if (page->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() &&
            widget->isEnabled() && widget->focusProxy() == nullptr)
            return widget;
    }
    return nullptr;
}

void TurnPage(QTabWidget* pages, int step)
{
    const int count = pages->count();
    if (count == 0)
        return;
    pages->setCurrentIndex(((pages->currentIndex() + step) % count + count) % count);
    // A control on the page just hidden cannot keep the focus; the new page's first one takes it.
    QWidget* focused = QApplication::focusWidget();
    if (focused != nullptr && focused->isVisible() && !pages->isAncestorOf(focused))
        return;
    if (QWidget* first = FirstTabStop(pages->currentWidget()))
        first->setFocus(Qt::TabFocusReason);
}

} // namespace

void InstallPageKeys(QTabWidget* pages, QWidget* window)
{
    const struct
    {
        QKeyCombination Key;
        int Step;
    } keys[] = {
        {Qt::CTRL | Qt::Key_Tab, 1},
        {Qt::CTRL | Qt::Key_PageDown, 1},
        // Shift+Tab arrives as Backtab, with or without the Shift modifier kept.
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, -1},
        {Qt::CTRL | Qt::Key_Backtab, -1},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, -1},
        {Qt::CTRL | Qt::Key_PageUp, -1},
    };
    for (const auto& key : keys)
    {
        auto* shortcut = new QShortcut(QKeySequence(key.Key), window);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setAutoRepeat(true);
        const int step = key.Step;
        QObject::connect(shortcut, &QShortcut::activated, pages, [pages, step] { TurnPage(pages, step); });
    }
}

} // namespace tollmarsh
