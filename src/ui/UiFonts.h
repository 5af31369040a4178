#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

class QApplication;

namespace tollmarsh
{

/// The look of the windows, independent of the desktop: the Fusion style with its own palette
/// and fonts chosen by pixel size. The places of the controls were made for an 11-pixel sans
/// font narrower than the usual Linux ones, so the base font is a metric-close one: the bitmap
/// clone of that font shipped with Wine (found through fontconfig, else in Wine's font folders;
/// only at device-pixel-ratio 1, its strikes cannot be scaled), else Liberation Sans, else DejaVu
/// Sans Condensed, else DejaVu Sans. Whatever is chosen, the window fits its texts to their places (TMainForm). UI thread,
/// after QApplication exists.
class TUiFonts
{
public:
    /// Sets the style, the palette and the application font. Call once before any window.
    /// `cloneFiles` are the places where the bitmap clone may be (by default CloneFiles()).
    static void Apply(QApplication& application, const QStringList& cloneFiles = CloneFiles());

    /// Where the clone of the 8-point dialog font may be, in the order tried: every file of its
    /// family that fontconfig knows (any folder a distribution uses), then Wine's own font folders.
    static QStringList CloneFiles();
    /// Whether the base font is the bitmap clone.
    static bool BaseIsClone();

    /// The base font of the windows (11 pixels).
    static QFont Base();
    /// The base font in bold; a scalable sans font of the same size where the base font has no
    /// bold face (the bitmap clone).
    static QFont BaseBold();
    /// A scalable sans font of `pixels` height (for the large captions: the bitmap clone has
    /// no large sizes).
    static QFont Sans(int pixels, bool bold);
    /// A monospaced font of `pixels` height where the design names Courier New.
    static QFont Mono(int pixels, bool bold);
    /// `font` at the largest pixel size, up to its own, at which `text` fits `width` × `height`
    /// (never below 8 pixels). Large captions keep their size whenever it fits.
    static QFont FitText(QFont font, const QString& text, int width, int height);

    /// The family chosen for the base font.
    static QString BaseFamily();
};

} // namespace tollmarsh
