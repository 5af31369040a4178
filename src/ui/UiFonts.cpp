#include "ui/UiFonts.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace tollmarsh
{

namespace
{

constexpr int kBasePixels = 11;

// Where Debian's fonts-wine puts the clone of the 8-point dialog font (pixel strikes 13, 16, 20;
// asked for 11 pixels it gives the 13-pixel cell, which is what the design was measured in).
constexpr const char* kCloneFiles[] = {
    "/usr/share/wine/fonts/ms_sans_serif.ttf",
    "/usr/share/fonts/truetype/wine/ms_sans_serif.ttf",
};

bool HasFamily(const QString& family)
{
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

QString& ChosenBaseFamily()
{
    static QString family;
    return family;
}

QString ChooseBaseFamily()
{
    for (const char* file : kCloneFiles)
    {
        if (!QFileInfo::exists(QString::fromLatin1(file)))
            continue;
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (id >= 0 && !families.isEmpty())
            return families.front();
    }
    for (const char* family : {"Liberation Sans", "DejaVu Sans Condensed"})
        if (HasFamily(QString::fromLatin1(family)))
            return QString::fromLatin1(family);
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

QString ScalableSansFamily()
{
    for (const char* family : {"Liberation Sans", "DejaVu Sans Condensed", "DejaVu Sans"})
        if (HasFamily(QString::fromLatin1(family)))
            return QString::fromLatin1(family);
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

QFont MakeFont(const QString& family, int pixels, bool bold)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

} // namespace

void TUiFonts::Apply(QApplication& application)
{
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
    application.setPalette(QApplication::style()->standardPalette());
    ChosenBaseFamily() = ChooseBaseFamily();
    QApplication::setFont(Base());
}

QString TUiFonts::BaseFamily()
{
    if (ChosenBaseFamily().isEmpty())
        ChosenBaseFamily() = ChooseBaseFamily();
    return ChosenBaseFamily();
}

QFont TUiFonts::Base()
{
    return MakeFont(BaseFamily(), kBasePixels, false);
}

QFont TUiFonts::BaseBold()
{
    // A bold request to a font without a bold face is only emboldened for scalable outlines.
    for (const QString& style : QFontDatabase::styles(BaseFamily()))
    {
        if (style.contains(QStringLiteral("Bold"), Qt::CaseInsensitive))
        {
            QFont font = Base();
            font.setBold(true);
            return font;
        }
    }
    return Sans(kBasePixels, true);
}

QFont TUiFonts::Sans(int pixels, bool bold)
{
    return MakeFont(ScalableSansFamily(), pixels, bold);
}

QFont TUiFonts::Mono(int pixels, bool bold)
{
    const QString family = HasFamily(QStringLiteral("Liberation Mono")) ? QStringLiteral("Liberation Mono")
                                                                          : QStringLiteral("DejaVu Sans Mono");
    return MakeFont(family, pixels, bold);
}

QFont TUiFonts::FitText(QFont font, const QString& text, int width, int height)
{
    for (;;)
    {
        const QFontMetrics metrics(font);
        if (font.pixelSize() <= 8 || (metrics.horizontalAdvance(text) <= width && metrics.height() <= height))
            return font;
        font.setPixelSize(font.pixelSize() - 1);
    }
}

} // namespace tollmarsh
