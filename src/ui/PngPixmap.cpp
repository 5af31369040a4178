/*
 * Reads PNG resources with the format fixed, and picks the rendering of a picture that best fits a
 * screen's pixel ratio. LoadPicture builds on LoadPng: it reads the plain file, tries the "@ratio"
 * files from the smallest ratio that covers the screen upwards, and scales what it found to the
 * plain size times the ratio.
 */
#include "ui/PngPixmap.h"

#include <QImage>
#include <QImageReader>

namespace tollmarsh
{

QPixmap LoadPng(const QString& file)
{
    QImageReader reader(file, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

namespace
{

// The ratios the pictures are rendered for besides 1 (see images/render.sh), smallest first.
constexpr qreal kRenderedRatios[] = {1.25, 1.5, 1.75, 2.0};

QString AtRatio(const QString& file, qreal ratio)
{
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    return file.left(dot) + QLatin1Char('@') + QString::number(ratio) + QLatin1Char('x') + file.mid(dot);
}

} // namespace

QPixmap LoadPicture(const QString& file, qreal devicePixelRatio)
{
    QImage plain = LoadPng(file).toImage();
    if (devicePixelRatio <= 1.0 || plain.isNull())
        return QPixmap::fromImage(plain);
    QImage source;
    for (const qreal ratio : kRenderedRatios)
    {
        // The small tolerance keeps an exact match such as 1.5 from being skipped through
        // rounding; a ratio of 1.3 skips 1.25 and tries 1.5, then 1.75, then 2.
        if (ratio + 1e-6 < devicePixelRatio)
            continue;
        source = LoadPng(AtRatio(file, ratio)).toImage();
        if (!source.isNull())
            break;
    }
    if (source.isNull())
        source = plain;
    // The size always comes from the plain file: a 16x16 picture at 1.25 wants 20x20, so a 24x24
    // "@1.5x" rendering is scaled down to that.
    const QSize wanted(qRound(plain.width() * devicePixelRatio), qRound(plain.height() * devicePixelRatio));
    QImage picture =
        source.size() == wanted ? source : source.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    picture.setDevicePixelRatio(devicePixelRatio);
    return QPixmap::fromImage(picture);
}

} // namespace tollmarsh
