#pragma once

#include <QColor>
#include <QRect>

class QPainter;

namespace tollmarsh
{

/// Frame lines that land on whole device pixels. At a device pixel ratio such as 1.25, 1.5 or
/// 1.75 a control's edge lies between device pixels, and a one-pixel line drawn along it can fall
/// outside what the control may paint or be covered by its inner part: it vanishes, or comes out
/// uneven. These draw each line as whole device pixels (as many as the ratio rounds to, at least
/// one) just inside `rect`'s edge, wherever its device pixels start. UI thread, inside a paint.
class MTDeviceLines
{
public:
    /// Whether `painter` draws at a ratio that is not a whole number, unrotated (the case that
    /// needs these).
    static bool Needed(const QPainter* painter);

    /// A rectangle of lines along the inside of `rect` (logical coordinates of the painter):
    /// top and left in `topLeft`, bottom and right in `bottomRight`; `inset` lines further in.
    static void Frame(QPainter* painter, const QRect& rect, const QColor& topLeft, const QColor& bottomRight,
                      int inset = 0);
    /// An etched frame: a dark line inside `rect`, and a light one just inside the dark one on the top
    /// and left and just outside it on the bottom and right (the sunken groove of a panel).
    static void Etched(QPainter* painter, const QRect& rect, const QColor& dark, const QColor& light);
};

} // namespace tollmarsh
