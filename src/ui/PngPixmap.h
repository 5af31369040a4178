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

} // namespace tollmarsh
