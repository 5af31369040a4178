#include "ui/LinkLabel.h"

#include <QFontInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include "ui/WindowStyle.h"

namespace tollmarsh
{

namespace
{

bool ActivatesLink(const QKeyEvent* event)
{
    // The keypad's Enter comes with the keypad modifier and acts as Return.
    return (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
           (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space);
}

} // namespace

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

TLinkLabel::~TLinkLabel() = default;

void TLinkLabel::Activate()
{
    Q_EMIT Clicked();
}

bool TLinkLabel::event(QEvent* event)
{
    // Enter and Return are the window's shortcuts for Run; a focused link takes them itself.
    if (event->type() == QEvent::ShortcutOverride && ActivatesLink(static_cast<QKeyEvent*>(event)))
    {
        event->accept();
        return true;
    }
    return QLabel::event(event);
}

void TLinkLabel::keyPressEvent(QKeyEvent* event)
{
    if (ActivatesLink(event))
    {
        Q_EMIT Clicked();
        return;
    }
    QLabel::keyPressEvent(event);
}

void TLinkLabel::mousePressEvent(QMouseEvent* event)
{
    Pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = Pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    Pressed = false;
    QLabel::mouseReleaseEvent(event);
    if (click)
        Q_EMIT Clicked();
}

void TLinkLabel::paintEvent(QPaintEvent* event)
{
    const QRect room = contentsRect();
    const QRect text = style()->itemTextRect(fontMetrics(), room, static_cast<int>(alignment()), isEnabled(), this->text());
    const bool fakeBold = font().bold() && !QFontInfo(font()).bold();
    if (!fakeBold)
        QLabel::paintEvent(event);
    else
    {
        // A font without a bold face: the text again a pixel to the right, as bold.
        QPainter painter(this);
        for (const int shift : {0, 1})
            style()->drawItemText(&painter, text.translated(shift, 0), static_cast<int>(alignment()), palette(),
                                  isEnabled(), this->text(), foregroundRole());
    }
    if (hasFocus())
    {
        QPainter painter(this);
        TWindowStyle::DrawFocusMark(&painter, text.adjusted(-1, 0, 2, 0).intersected(rect()), palette());
    }
}

} // namespace tollmarsh
