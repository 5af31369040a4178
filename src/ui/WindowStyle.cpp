#include "ui/WindowStyle.h"

#include <QAbstractScrollArea>
#include <QCommonStyle>
#include <QEvent>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

namespace tollmarsh
{

TWindowStyle::TWindowStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), Classic(new QCommonStyle)
{
    Classic->setParent(this);
}

TWindowStyle::~TWindowStyle() = default;

void TWindowStyle::DrawFocusMark(QPainter* painter, const QRect& rect, const QPalette& palette)
{
    painter->save();
    QPen pen(palette.color(QPalette::WindowText));
    pen.setStyle(Qt::DotLine);
    pen.setWidth(1);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(rect.adjusted(0, 0, -1, -1));
    painter->restore();
}

void TWindowStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const
{
    QProxyStyle::drawControl(element, option, painter, widget);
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
    if (control == CC_GroupBox)
        Classic->drawComplexControl(control, option, painter, widget);
    else
        QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QRect TWindowStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                                   const QWidget* widget) const
{
    if (control == CC_GroupBox)
        return Classic->subControlRect(control, option, subControl, widget);
    return QProxyStyle::subControlRect(control, option, subControl, widget);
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
    if (qobject_cast<QAbstractScrollArea*>(widget) != nullptr)
        widget->removeEventFilter(this);
    QProxyStyle::unpolish(widget);
}

bool TWindowStyle::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        static_cast<QWidget*>(watched)->update();
    return QProxyStyle::eventFilter(watched, event);
}

} // namespace tollmarsh
