/*
 * Supplies a proxy style over Fusion that also keeps a QCommonStyle, used for group box geometry
 * and drawing. drawControl first offers shaped frames to DrawFrameOnDevicePixels, which draws
 * through MTDeviceLines when that reports a need. Otherwise it draws with Fusion and then adds a
 * focus mark for focused buttons, check boxes, radio buttons and scroll areas. Group boxes take
 * both their sub-control rectangles and their drawing from the classic style, so layout and
 * painting agree. pixelMetric widens scroll-area frames at fractional device pixel ratios. polish
 * and unpolish install and remove this style as an event filter on scroll areas, so focus changes
 * repaint the frame.
 */
#include "ui/WindowStyle.h"

#include <cmath>

#include <QAbstractScrollArea>
#include <QCommonStyle>
#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QStyleFactory>
#include <QRegion>
#include <QStyleOption>
#include <QWidget>

#include "ui/DeviceLines.h"

namespace tollmarsh
{

// Fusion comes from the style factory and becomes the proxy's base style. Classic is parented to
// this style, so it is deleted with it.
TWindowStyle::TWindowStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), Classic(new QCommonStyle)
{
    Classic->setParent(this);
}

TWindowStyle::~TWindowStyle() = default;

void TWindowStyle::DrawFocusMark(QPainter* painter, const QRect& rect, const QPalette& palette)
{
    // The painter state is saved and restored so the dotted pen does not leak into later drawing.
    painter->save();
    QPen pen(palette.color(QPalette::WindowText));
    pen.setStyle(Qt::DotLine);
    pen.setWidth(1);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // A one-pixel outline of a rectangle spans one pixel past its right and bottom edges.
    // Shrinking by one keeps the mark inside `rect`.
    painter->drawRect(rect.adjusted(0, 0, -1, -1));
    painter->restore();
}

bool TWindowStyle::DrawFrameOnDevicePixels(const QStyleOption* option, QPainter* painter, const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    // A non-frame option, or MTDeviceLines::Needed reporting no need, leaves the frame to the
    // usual drawing.
    if (frame == nullptr || !MTDeviceLines::Needed(painter))
        return false;
    const QPalette& palette = option->palette;
    switch (frame->frameShape)
    {
    case QFrame::StyledPanel:
    {
        // The plain outline of the lists, memos and text views; the focus mark of a scroll area
        // in its place when it has the focus.
        const bool focusMark =
            (option->state & State_HasFocus) && qobject_cast<const QAbstractScrollArea*>(widget) != nullptr;
        // The plain line is the window colour darkened, then slightly lightened. For example, a
        // value of 240 becomes 171 after darker(140), then 184 after lighter(108).
        const QColor line = focusMark ? palette.color(QPalette::Highlight)
                                      : palette.color(QPalette::Window).darker(140).lighter(108);
        MTDeviceLines::Frame(painter, option->rect, line, line);
        return true;
    }
    case QFrame::Box:
        // Only sunken boxes are drawn etched; raised or plain ones keep the usual drawing.
        if (!(option->state & State_Sunken))
            return false;
        MTDeviceLines::Etched(painter, option->rect, palette.color(QPalette::Dark), palette.color(QPalette::Light));
        return true;
    case QFrame::Panel:
        // The same two palette colours are used for sunken and raised panels, swapped between the
        // two arguments.
        MTDeviceLines::Frame(painter, option->rect,
                             palette.color((option->state & State_Sunken) ? QPalette::Dark : QPalette::Light),
                             palette.color((option->state & State_Sunken) ? QPalette::Light : QPalette::Dark));
        return true;
    default:
        return false;
    }
}

void TWindowStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const
{
    // At 1.25, 1.5 or 1.75 a frame's one-pixel lines would fall between device pixels.
    if (element == CE_ShapedFrame && DrawFrameOnDevicePixels(option, painter, widget))
        return;
    QProxyStyle::drawControl(element, option, painter, widget);
    // Marks are added only for focused controls. They are drawn on top of Fusion's output, whether
    // the focus came by mouse or by keyboard.
    if (!(option->state & State_HasFocus))
        return;
    switch (element)
    {
    case CE_PushButton:
        DrawFocusMark(painter, subElementRect(SE_PushButtonFocusRect, option, widget), option->palette);
        break;
    case CE_CheckBox:
        DrawFocusMark(painter, subElementRect(SE_CheckBoxFocusRect, option, widget), option->palette);
        break;
    case CE_RadioButton:
        DrawFocusMark(painter, subElementRect(SE_RadioButtonFocusRect, option, widget), option->palette);
        break;
    // Reached only when the frame went through Fusion. A focused scroll area then gets a one-pixel
    // outline in the highlight colour.
    case CE_ShapedFrame:
        if (qobject_cast<const QAbstractScrollArea*>(widget) != nullptr)
        {
            painter->save();
            painter->setPen(option->palette.color(QPalette::Highlight));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
            painter->restore();
        }
        break;
    default:
        break;
    }
}

void TWindowStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const
{
    const auto* group = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    // The device-pixel path needs the frame sub-control to be requested and MTDeviceLines::Needed
    // to hold. Otherwise the whole group box is drawn classically.
    if (control == CC_GroupBox && group != nullptr && (group->subControls & SC_GroupBoxFrame) &&
        MTDeviceLines::Needed(painter))
    {
        // The etched frame on whole device pixels, broken where the title crosses it as the
        // classic style breaks it; the title itself as the classic style draws it.
        const QRect frame = Classic->subControlRect(CC_GroupBox, group, SC_GroupBoxFrame, widget);
        const QRect title = Classic->subControlRect(CC_GroupBox, group, SC_GroupBoxLabel, widget);
        painter->save();
        if (!group->text.isEmpty())
            painter->setClipRegion(QRegion(frame).subtracted(QRegion(title.adjusted(-4, 0, 4, 0))));
        MTDeviceLines::Etched(painter, frame, option->palette.color(QPalette::Dark),
                              option->palette.color(QPalette::Light));
        painter->restore();
        // A copy without the frame sub-control lets the classic style draw the title and any check
        // box without redrawing the frame.
        QStyleOptionGroupBox rest(*group);
        rest.subControls &= ~SC_GroupBoxFrame;
        Classic->drawComplexControl(control, &rest, painter, widget);
    }
    else if (control == CC_GroupBox)
        Classic->drawComplexControl(control, option, painter, widget);
    else
        QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QRect TWindowStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                                   const QWidget* widget) const
{
    // Group box geometry comes from the classic style, matching how it is drawn.
    if (control == CC_GroupBox)
        return Classic->subControlRect(control, option, subControl, widget);
    return QProxyStyle::subControlRect(control, option, subControl, widget);
}

int TWindowStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    // A scroll area's viewport and scroll bars lie one pixel inside its frame; at a fractional
    // ratio each is rounded to device pixels on its own and may cover the frame's line.
    if (metric == PM_DefaultFrameWidth && qobject_cast<const QAbstractScrollArea*>(widget) != nullptr)
    {
        const qreal ratio = widget->devicePixelRatioF();
        // A ratio of 1.5 differs from its rounding (2) by 0.5, so the frame is 2. A ratio of 2.0,
        // or one within 0.001 of a whole number, keeps Fusion's width.
        if (std::abs(ratio - std::round(ratio)) > 1e-3)
            return 2;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

void TWindowStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    // A scroll area repaints only its viewport when the focus comes or goes; its frame carries
    // the focus mark, so the whole control is repainted.
    if (qobject_cast<QAbstractScrollArea*>(widget) != nullptr)
        widget->installEventFilter(this);
}

void TWindowStyle::unpolish(QWidget* widget)
{
    // The filter is removed before the base unpolish, so a widget leaving this style stops being
    // watched.
    if (qobject_cast<QAbstractScrollArea*>(widget) != nullptr)
        widget->removeEventFilter(this);
    QProxyStyle::unpolish(widget);
}

bool TWindowStyle::eventFilter(QObject* watched, QEvent* event)
{
    // The whole widget is repainted, including the frame. The event is passed on, not consumed.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        static_cast<QWidget*>(watched)->update();
    return QProxyStyle::eventFilter(watched, event);
}

} // namespace tollmarsh
