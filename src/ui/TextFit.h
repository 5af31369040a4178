#pragma once

#include <QRect>
#include <QString>

class QLabel;
class QWidget;

namespace tollmarsh
{

/// The text a control shows itself: a label's, a button's, a group box's title; empty for others.
QString ControlText(const QWidget* control);

/// The room a control leaves for its text, in its own coordinates, as the style lays it out.
QRect TextRoom(QWidget* control);

/// Makes `control`'s text fit: when it needs more room than the control gives, the control widens
/// into the free room of its row (towards the side its text is aligned away from, up to `gap`
/// pixels before the nearest visible sibling or the container's edge); what still does not fit
/// is drawn at the largest smaller size that fits, down to 8 pixels. The places were made for a narrower font,
/// so this measures against the real neighbours rather than the control's own box alone.
void FitToNeighbours(QWidget* control, int gap = 4);

/// Two labels meant to share one row of `width` pixels (`first` left of `second`), each as wide as
/// its text: they keep their places when their texts fit, else they move apart within the row,
/// else `second` goes on the row below; a text wider than the row is drawn smaller.
void PlaceInRow(QLabel* first, QLabel* second, int width);

/// Moves the text of whichever of two labels of one row has the smaller ascent down (by a top
/// margin; the labels keep their places), so that both texts stand on one baseline, and makes it
/// high enough for its text below the margin. Both labels align their texts to the top.
void AlignBaselines(QLabel* first, QLabel* second);

} // namespace tollmarsh
