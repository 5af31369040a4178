/*
 * Steps an integer position within a range, with optional wrap-around, when one of two stacked
 * arrow halves is clicked or held, and writes the position into an associated line edit. Every
 * change goes through SetPosition, which clamps, rewrites the edit, repaints, and only on a real
 * change sends an accessibility value event and emits PositionChanged. A press records
 * PressedDirection, steps once and starts the Repeat timer. Release or disabling the control stops
 * the timer. A factory installed on the first construction gives screen readers a spin-box
 * interface whose value and actions call back into the same methods.
 */
#include "ui/UpDown.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyleOption>
#include <QStylePainter>
#include <algorithm>

namespace tollmarsh
{

namespace
{

// Delay before the first repeat of a held arrow. mousePressEvent starts the timer with it, and
// RepeatStep switches later timeouts to kRepeatMs.
constexpr int kFirstRepeatMs = 400;
constexpr int kRepeatMs = 100;

// The up-down as screen readers see it: a spin control whose value is the position, stepped
// with the increase and decrease actions, named by the label of its edit.
class TUpDownAccessible : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit TUpDownAccessible(TUpDown* upDown) : QAccessibleWidget(upDown, QAccessible::SpinBox) {}

    // Only the value interface is added here; every other interface type is resolved by the base
    // widget interface.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return QString::number(UpDown()->Position());
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override
    {
        return {increaseAction(), decreaseAction()};
    }

    // Action names other than increase and decrease are ignored rather than passed to the base.
    void doAction(const QString& action) override
    {
        if (action == increaseAction())
            UpDown()->Step(1);
        else if (action == decreaseAction())
            UpDown()->Step(-1);
    }

    QVariant currentValue() const override { return UpDown()->Position(); }
    // Goes through SetPosition, so the value is clamped and change notification applies. A variant
    // that is not a number converts to 0, which is then clamped into the range.
    void setCurrentValue(const QVariant& value) override { UpDown()->SetPosition(value.toInt()); }
    QVariant maximumValue() const override { return UpDown()->Maximum(); }
    QVariant minimumValue() const override { return UpDown()->Minimum(); }
    QVariant minimumStepSize() const override { return 1; }

private:
    // The widget is the TUpDown given to the constructor, so the cast holds.
    TUpDown* UpDown() const { return static_cast<TUpDown*>(widget()); }
};

QAccessibleInterface* UpDownAccessibleFactory(const QString& className, QObject* object)
{
    // The name is matched with its namespace, as the meta-object reports it. Returning nullptr
    // leaves every other class to other factories or to Qt's own interfaces.
    if (className == QLatin1String("tollmarsh::TUpDown") && object != nullptr && object->isWidgetType())
        return new TUpDownAccessible(static_cast<TUpDown*>(object));
    return nullptr;
}

} // namespace

TUpDown::TUpDown(QWidget* parent) : QWidget(parent)
{
    // A function-local static runs its initialiser once, so the factory is installed on the first
    // TUpDown made and never again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&UpDownAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    // The arrows take no keyboard focus, so typing stays in the associated edit.
    setFocusPolicy(Qt::NoFocus);
    // This interval is the steady repeat rate; the longer first delay is passed per press in
    // mousePressEvent.
    Repeat.setInterval(kRepeatMs);
    connect(&Repeat, &QTimer::timeout, this, &TUpDown::RepeatStep);
}

TUpDown::~TUpDown() = default;

void TUpDown::SetAssociate(QLineEdit* edit)
{
    AssociateEdit = edit;
    ShowPosition();
}

void TUpDown::SetRange(int minimum, int maximum)
{
    Min = minimum;
    // The range is never inverted, which std::clamp requires. For example, SetRange(10, 5) gives
    // 10..10.
    Max = std::max(minimum, maximum);
    // Re-clamps the current position. For example, a position of 50 becomes 20 after SetRange(0,
    // 20), and PositionChanged is emitted.
    SetPosition(Pos);
}

void TUpDown::SetPosition(int position)
{
    const int kept = std::clamp(position, Min, Max);
    const bool changed = kept != Pos;
    Pos = kept;
    // Runs even when the position did not change, so the edit is always rewritten with the kept
    // value.
    ShowPosition();
    if (changed)
    {
        QAccessibleValueChangeEvent event(this, Pos);
        QAccessible::updateAccessibility(&event);
        Q_EMIT PositionChanged(Pos);
    }
}

void TUpDown::Step(int direction)
{
    // Any positive direction steps +1; zero or negative steps -1.
    int next = Pos + (direction > 0 ? 1 : -1);
    // With wrap on and a range of 0..100, stepping up from 100 gives 0. With wrap off, the 101 is
    // clamped back to 100, nothing changes and no signal is sent.
    if (WrapAround && next > Max)
        next = Min;
    else if (WrapAround && next < Min)
        next = Max;
    SetPosition(next);
}

void TUpDown::ShowPosition()
{
    if (AssociateEdit != nullptr)
        AssociateEdit->setText(QString::number(Pos));
    update();
}

void TUpDown::RepeatStep()
{
    // The first timeout comes after kFirstRepeatMs. From then on, timeouts come every kRepeatMs.
    Repeat.setInterval(kRepeatMs);
    if (PressedDirection != 0 && isEnabled())
        Step(PressedDirection);
}

void TUpDown::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    // The lower half takes the remainder: a height of 21 gives halves of 10 and 11.
    const int half = height() / 2;
    const QRect halves[2] = {QRect(0, 0, width(), half), QRect(0, half, width(), height() - half)};
    for (int i = 0; i < 2; ++i)
    {
        QStyleOptionButton button;
        button.initFrom(this);
        button.rect = halves[i];
        // Index 0 is the upper half, which steps +1. The half whose direction is being held is
        // drawn sunken.
        if (PressedDirection == (i == 0 ? 1 : -1))
            button.state |= QStyle::State_Sunken;
        else
            button.state |= QStyle::State_Raised;
        painter.drawPrimitive(QStyle::PE_PanelButtonBevel, button);
        QStyleOption arrow;
        arrow.initFrom(this);
        arrow.rect = halves[i].adjusted(3, 2, -3, -2);
        painter.drawPrimitive(i == 0 ? QStyle::PE_IndicatorArrowUp : QStyle::PE_IndicatorArrowDown, arrow);
    }
}

void TUpDown::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
    {
        QWidget::mousePressEvent(event);
        return;
    }
    // A press above the vertical middle steps up, and below it steps down. The direction is kept
    // for painting and for RepeatStep.
    PressedDirection = event->position().y() < height() / 2.0 ? 1 : -1;
    Step(PressedDirection);
    Repeat.start(kFirstRepeatMs);
    update();
}

void TUpDown::mouseReleaseEvent(QMouseEvent* event)
{
    Repeat.stop();
    PressedDirection = 0;
    update();
    QWidget::mouseReleaseEvent(event);
}

void TUpDown::changeEvent(QEvent* event)
{
    // Disabling the control while an arrow is held stops the repeat and clears the held direction.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
    {
        Repeat.stop();
        PressedDirection = 0;
    }
    QWidget::changeEvent(event);
}

} // namespace tollmarsh
