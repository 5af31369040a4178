#include "ui/DeviceLines.h"

#include <algorithm>
#include <cmath>

#include <QPaintDevice>
#include <QPainter>

namespace tollmarsh
{

namespace
{

qreal Ratio(const QPainter* painter)
{
    return painter->device() != nullptr ? painter->device()->devicePixelRatio() : 1.0;
}

// A rectangle's whole device pixels (its edges rounded inwards), the width of a line in device
// pixels, and the way back to the painter's logical coordinates.
struct DeviceBox
{
    DeviceBox(const QPainter* painter, const QRect& rect)
    {
        const QTransform toDevice = painter->deviceTransform();
        ToLogical = toDevice.inverted();
        const QRectF device = toDevice.mapRect(QRectF(rect));
        constexpr qreal kSlack = 1e-3;
        Left = static_cast<int>(std::ceil(device.left() - kSlack));
        Top = static_cast<int>(std::ceil(device.top() - kSlack));
        Right = static_cast<int>(std::floor(device.right() + kSlack));
        Bottom = static_cast<int>(std::floor(device.bottom() + kSlack));
        Line = std::max(1, static_cast<int>(std::lround(Ratio(painter))));
    }

    bool Room(int lines) const { return Right - Left >= lines * Line && Bottom - Top >= lines * Line; }

    // Device columns [left, right) by rows [top, bottom), filled.
    void Fill(QPainter* painter, int left, int top, int right, int bottom, const QColor& colour) const
    {
        if (right > left && bottom > top)
            painter->fillRect(ToLogical.mapRect(QRectF(QPointF(left, top), QPointF(right, bottom))), colour);
    }

    QTransform ToLogical;
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Line = 1;
};

} // namespace

bool MTDeviceLines::Needed(const QPainter* painter)
{
    const qreal ratio = Ratio(painter);
    return std::abs(ratio - std::round(ratio)) > 1e-3 && painter->deviceTransform().type() <= QTransform::TxScale;
}

void MTDeviceLines::Frame(QPainter* painter, const QRect& rect, const QColor& topLeft, const QColor& bottomRight,
                          int inset)
{
    const DeviceBox box(painter, rect);
    const int l = box.Line;
    const int left = box.Left + inset * l;
    const int top = box.Top + inset * l;
    const int right = box.Right - inset * l;
    const int bottom = box.Bottom - inset * l;
    if (right - left < 2 * l || bottom - top < 2 * l)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    box.Fill(painter, left, top, right - l, top + l, topLeft);
    box.Fill(painter, left, top + l, left + l, bottom - l, topLeft);
    box.Fill(painter, left, bottom - l, right, bottom, bottomRight);
    box.Fill(painter, right - l, top, right, bottom - l, bottomRight);
    painter->restore();
}

void MTDeviceLines::Etched(QPainter* painter, const QRect& rect, const QColor& dark, const QColor& light)
{
    // The dark frame at the outer edge less a line on the bottom and right, the light one a line
    // further in on the top and left and out to the edge on the bottom and right.
    const DeviceBox box(painter, rect);
    if (!box.Room(4))
        return;
    const int l = box.Line;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    box.Fill(painter, box.Left, box.Top, box.Right - l, box.Top + l, dark);
    box.Fill(painter, box.Left, box.Top + l, box.Left + l, box.Bottom - l, dark);
    box.Fill(painter, box.Left + l, box.Bottom - 2 * l, box.Right - l, box.Bottom - l, dark);
    box.Fill(painter, box.Right - 2 * l, box.Top + l, box.Right - l, box.Bottom - 2 * l, dark);
    box.Fill(painter, box.Left + l, box.Top + l, box.Right - 2 * l, box.Top + 2 * l, light);
    box.Fill(painter, box.Left + l, box.Top + 2 * l, box.Left + 2 * l, box.Bottom - 2 * l, light);
    box.Fill(painter, box.Left, box.Bottom - l, box.Right, box.Bottom, light);
    box.Fill(painter, box.Right - l, box.Top, box.Right, box.Bottom - l, light);
    painter->restore();
}

} // namespace tollmarsh
