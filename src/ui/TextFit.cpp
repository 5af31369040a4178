#include "ui/TextFit.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>

#include "ui/UiFonts.h"

namespace tollmarsh
{

namespace
{

int TextWidth(const QWidget* control)
{
    return QFontMetrics(control->font()).horizontalAdvance(ControlText(control));
}

// What the control needs beyond its text's width.
int Overhead(QWidget* control)
{
    return control->width() - TextRoom(control).width();
}

Qt::Alignment HorizontalAlignment(const QWidget* control)
{
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->alignment() & Qt::AlignHorizontal_Mask;
    return Qt::AlignLeft;
}

// The largest size, up to the control's own, at which its text fits `room` pixels.
void ShrinkToFit(QWidget* control, int room)
{
    control->setFont(TUiFonts::FitText(control->font(), ControlText(control), room, std::numeric_limits<int>::max()));
}

} // namespace

QString ControlText(const QWidget* control)
{
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    if (const auto* group = qobject_cast<const QGroupBox*>(control))
        return group->title();
    return {};
}

QRect TextRoom(QWidget* control)
{
    QStyle* style = control->style();
    if (auto* radio = qobject_cast<QRadioButton*>(control))
    {
        QStyleOptionButton option;
        option.initFrom(radio);
        return style->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
    }
    if (auto* box = qobject_cast<QCheckBox*>(control))
    {
        QStyleOptionButton option;
        option.initFrom(box);
        return style->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    }
    if (auto* button = qobject_cast<QPushButton*>(control))
    {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    }
    if (auto* group = qobject_cast<QGroupBox*>(control))
    {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect label = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        return QRect(label.left(), label.top(), group->width() - label.left() - 2, label.height());
    }
    return control->contentsRect();
}

void FitToNeighbours(QWidget* control, int gap)
{
    const int overhead = Overhead(control);
    const int needed = TextWidth(control) + overhead;
    QWidget* container = control->parentWidget();
    if (needed <= control->width() || container == nullptr)
        return;

    // The free stretch of the control's row: from the container's inside edges to the nearest
    // visible siblings that share a pixel row with it and lie wholly to one side.
    const QRect box = control->geometry();
    const QRect inside = container->contentsRect().adjusted(2, 0, -2, 0);
    int left = inside.left();
    int right = inside.right();
    for (QObject* object : container->children())
    {
        auto* sibling = qobject_cast<QWidget*>(object);
        if (sibling == nullptr || sibling == control || sibling->isHidden() || sibling->isWindow())
            continue;
        const QRect other = sibling->geometry();
        if (other.bottom() < box.top() || other.top() > box.bottom())
            continue;
        if (other.right() < box.left())
            left = std::max(left, other.right() + 1 + gap);
        else if (other.left() > box.right())
            right = std::min(right, other.left() - 1 - gap);
    }
    left = std::min(left, box.left());
    right = std::max(right, box.right());

    const int width = std::min(needed, right - left + 1);
    int x = box.left();
    const Qt::Alignment alignment = HorizontalAlignment(control);
    if (alignment & Qt::AlignRight)
        x = box.right() + 1 - width;
    else if (alignment & Qt::AlignHCenter)
        x = box.center().x() - width / 2;
    x = std::clamp(x, left, right + 1 - width);
    control->setGeometry(x, box.top(), width, box.height());
    if (needed > width)
        ShrinkToFit(control, width - overhead);
}

void PlaceInRow(QLabel* first, QLabel* second, int width)
{
    constexpr int kGap = 8;
    for (QLabel* label : {first, second})
    {
        ShrinkToFit(label, width - Overhead(label));
        const int needed = TextWidth(label) + Overhead(label);
        if (needed > label->width())
        {
            // Wider about its own centre first; the row is sorted out below.
            const int centre = label->geometry().center().x();
            label->setGeometry(centre - needed / 2, label->y(), needed, label->height());
        }
    }
    QRect a = first->geometry();
    QRect b = second->geometry();
    a.moveLeft(std::max(0, a.left()));
    b.moveRight(std::min(width - 1, b.right()));
    if (a.right() + kGap >= b.left())
    {
        if (a.width() + kGap + b.width() <= width)
        {
            // Side by side, the pair centred on the row.
            const int start = (width - (a.width() + kGap + b.width())) / 2;
            a.moveLeft(start);
            b.moveLeft(a.right() + 1 + kGap);
        }
        else
        {
            // One above the other, each centred.
            a.moveLeft((width - a.width()) / 2);
            b.moveLeft((width - b.width()) / 2);
            b.moveTop(a.bottom() + 1);
        }
    }
    first->setGeometry(a);
    second->setGeometry(b);
}

void AlignBaselines(QLabel* first, QLabel* second)
{
    // A top-aligned text's baseline lies its font's ascent below the top of the label's room.
    // Measured unrounded: at a fractional device pixel ratio the rounded ascents can be a whole
    // logical pixel apart from what is drawn.
    const qreal firstAscent = QFontMetricsF(first->font()).ascent();
    const qreal secondAscent = QFontMetricsF(second->font()).ascent();
    QLabel* lower = firstAscent < secondAscent ? first : second;
    const int shift = qRound(std::abs(firstAscent - secondAscent));
    lower->setContentsMargins(0, shift, 0, 0);
    lower->resize(lower->width(), std::max(lower->height(), shift + QFontMetrics(lower->font()).height()));
}

} // namespace tollmarsh
