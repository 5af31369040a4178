/*
 * Gives screen readers extra interfaces through one factory: captioned value labels, link labels,
 * and plain QFrame or QWidget containers whose children are filtered to the visible ones. The
 * caption tie lives in a dynamic property on the value label. The factory checks that property to
 * choose the captioned interface, and the interface reads it on every query, so text changes are
 * picked up. Containers recompute their visible children on each query through Shown and Covered.
 * TieValueToCaption sets the property and discards a cached interface of another kind, so the next
 * query is rebuilt through the factory.
 */
#include "ui/WindowAccessibility.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFrame>
#include <QLabel>
#include <QVariant>

#include "ui/LinkLabel.h"

namespace tollmarsh
{

namespace
{

// Dynamic property that holds the caption as a QObject pointer. Whether it is set decides if the
// factory builds a captioned interface.
constexpr const char* kCaptionProperty = "tollmarshCaption";

// A label that shows a value: its name is its caption's words and the value.
class TCaptionedValueAccessible : public QAccessibleWidget
{
public:
    explicit TCaptionedValueAccessible(QLabel* value) : QAccessibleWidget(value, QAccessible::StaticText) {}

    // The name is the trimmed caption, a space, then the value: caption "Size: " and value "12"
    // read "Size: 12". With no caption, the name is the value alone; the Value text never includes
    // the caption.
    QString text(QAccessible::Text kind) const override
    {
        auto* value = static_cast<QLabel*>(widget());
        if (kind == QAccessible::Name || kind == QAccessible::Value)
        {
            QLabel* caption = Caption();
            if (kind == QAccessible::Name && caption != nullptr)
                return caption->text().trimmed() + QLatin1Char(' ') + value->text();
            return value->text();
        }
        return QAccessibleWidget::text(kind);
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match = QAccessible::AllRelations) const override
    {
        // The base relations are kept. The caption is added as the label only when the requested
        // mask includes Label.
        QList<QPair<QAccessibleInterface*, QAccessible::Relation>> found = QAccessibleWidget::relations(match);
        if (QLabel* caption = Caption(); caption != nullptr && (match & QAccessible::Label))
            found.append({QAccessible::queryAccessibleInterface(caption), QAccessible::Label});
        return found;
    }

private:
    // Returns null when the property holds no object or holds something that is not a QLabel.
    QLabel* Caption() const { return qobject_cast<QLabel*>(widget()->property(kCaptionProperty).value<QObject*>()); }
};

// A web address: a link, pressed to open it.
class TLinkAccessible : public QAccessibleWidget
{
public:
    explicit TLinkAccessible(TLinkLabel* link) : QAccessibleWidget(link, QAccessible::Link) {}

    QString text(QAccessible::Text kind) const override
    {
        auto* link = static_cast<TLinkLabel*>(widget());
        // The visible text stands in for the name and value only when no accessible name is set
        // explicitly. The tool tip likewise stands in for an empty description.
        if (kind == QAccessible::Name && link->accessibleName().isEmpty())
            return link->text();
        if (kind == QAccessible::Value)
            return link->text();
        if (kind == QAccessible::Description && link->accessibleDescription().isEmpty())
            return link->toolTip();
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        // The press action is offered only while the link is enabled, and it is listed first.
        if (widget()->isEnabled())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& action) override
    {
        // When the link is disabled, the press falls through to the base handling.
        if (action == pressAction() && widget()->isEnabled())
            static_cast<TLinkLabel*>(widget())->Activate();
        else
            QAccessibleWidget::doAction(action);
    }

    QStringList keyBindingsForAction(const QString& action) const override
    {
        if (action == pressAction())
            return {QStringLiteral("Return")};
        return QAccessibleWidget::keyBindingsForAction(action);
    }
};

// Whether `child` lies wholly under a later sibling that is shown and paints its whole area.
bool Covered(const QWidget* child)
{
    // Called only from Shown on children of a container, so a parent widget exists.
    const QObjectList& siblings = child->parentWidget()->children();
    // Later siblings in the children list are stacked above earlier ones. Only those can cover the
    // child.
    for (qsizetype i = siblings.indexOf(child) + 1; i < siblings.size(); ++i)
    {
        const auto* above = qobject_cast<const QWidget*>(siblings[i]);
        // A sibling counts only if it paints its whole area (an auto-filled background or a scroll
        // area) and its geometry wholly contains the child's. A partial overlap does not hide the
        // child.
        if (above != nullptr && !above->isHidden() && !above->isWindow() &&
            (above->autoFillBackground() || qobject_cast<const QAbstractScrollArea*>(above) != nullptr) &&
            above->geometry().contains(child->geometry()))
            return true;
    }
    return false;
}

// A panel or page whose tree holds only the children a user can see.
class TContainerAccessible : public QAccessibleWidget
{
public:
    TContainerAccessible(QWidget* container, QAccessible::Role role) : QAccessibleWidget(container, role) {}

    // Shown is recomputed on every call, so counts and indexes agree only while no child is shown,
    // hidden or moved between calls.
    int childCount() const override { return static_cast<int>(Shown().size()); }

    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> shown = Shown();
        return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown[index]) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (child == nullptr || !child->object() || !child->object()->isWidgetType())
            return -1;
        // A child that is hidden, covered or not a widget gets -1.
        return static_cast<int>(Shown().indexOf(static_cast<QWidget*>(child->object())));
    }

private:
    QList<QWidget*> Shown() const
    {
        QList<QWidget*> shown;
        for (QObject* object : widget()->children())
        {
            auto* child = qobject_cast<QWidget*>(object);
            // Children that are their own windows are skipped; they are separate top-level
            // windows.
            if (child != nullptr && !child->isWindow() && !child->isHidden() && !Covered(child))
                shown.append(child);
        }
        return shown;
    }
};

QAccessibleInterface* Factory(const QString& className, QObject* object)
{
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    // The link and captioned-label checks come before the window check, so they apply even to a
    // label that is a window.
    if (className == QLatin1String("tollmarsh::TLinkLabel"))
        return new TLinkAccessible(static_cast<TLinkLabel*>(widget));
    // Requires both the class name QLabel and a caption property set by TieValueToCaption.
    if (className == QLatin1String("QLabel") && widget->property(kCaptionProperty).isValid())
        return new TCaptionedValueAccessible(static_cast<QLabel*>(widget));
    // Only the plain containers themselves; every other control keeps Qt's own interface.
    if (widget->isWindow())
        return nullptr;
    // Qt offers factories each base class name in turn. Comparing the exact meta-object keeps
    // subclasses, such as scroll areas, out of the container interface.
    if (className == QLatin1String("QFrame") && widget->metaObject() == &QFrame::staticMetaObject)
        return new TContainerAccessible(widget, QAccessible::Grouping);
    if (className == QLatin1String("QWidget") && widget->metaObject() == &QWidget::staticMetaObject)
        return new TContainerAccessible(widget, QAccessible::Client);
    return nullptr;
}

} // namespace

void InstallWindowAccessibility()
{
    // The static initialiser installs the factory only on the first call.
    static const bool installed = [] {
        QAccessible::installFactory(&Factory);
        return true;
    }();
    (void)installed;
}

void TieValueToCaption(QLabel* value, QLabel* caption)
{
    // The property is set first, so any interface created from now on comes through the captioned
    // branch of the factory.
    value->setProperty(kCaptionProperty, QVariant::fromValue<QObject*>(caption));
    // Setting the label's text may already have made (and cached) Qt's own interface for it.
    QAccessibleInterface* current = QAccessible::queryAccessibleInterface(value);
    // An interface of another kind is deleted from Qt's cache, so the next query builds a
    // TCaptionedValueAccessible. One that is already captioned is kept.
    if (current != nullptr && dynamic_cast<TCaptionedValueAccessible*>(current) == nullptr)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(current));
}

} // namespace tollmarsh
