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

} // namespace tollmarsh
