#pragma once

#include <QPixmap>
#include <QString>

namespace tollmarsh
{

/// The PNG picture in `file` (a resource path such as ":/images/Image1.png"), or a null pixmap
/// when it cannot be read as PNG. Read with the toolkit's own PNG reader alone: a picture whose
/// format is left to be recognised loads every image format plugin installed (and the libraries
/// behind them) to ask each, which the window's start-up would pay for. UI thread.
QPixmap LoadPng(const QString& file);

/// The picture `file` (a resource path of a PNG made for a device pixel ratio of 1) for a screen of
/// `devicePixelRatio`: its sharpest rendering for that ratio, "NAME@2x.png" beside "NAME.png" for
/// 2 (and "@1.25x", "@1.5x", "@1.75x"), else the next larger one scaled down smoothly, else the
/// plain file scaled up. The pixmap carries the ratio, so it takes the plain file's place in
/// logical pixels. UI thread.
QPixmap LoadPicture(const QString& file, qreal devicePixelRatio);

} // namespace tollmarsh
