#include "ui/UiFonts.h"

#include <algorithm>

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <fontconfig/fontconfig.h>

#include "ui/WindowStyle.h"

namespace tollmarsh
{

namespace
{

constexpr int kBasePixels = 11;
// The smallest size a text is made to fit with.
constexpr int kSmallestPixels = 8;


bool HasFamily(const QString& family)
{
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

struct ChosenFonts
{
    QString Family;
    bool Clone = false;
};

ChosenFonts& Chosen()
{
    static ChosenFonts chosen;
    return chosen;
}

// The clone's pixel strikes (13, 16, 20) look right only when a pixel is a device pixel; scaled
// they turn into small, widely spaced letters. Any other ratio takes a scalable font.
ChosenFonts ChooseBaseFamily(const QStringList& cloneFiles, qreal devicePixelRatio)
{
    if (devicePixelRatio == 1.0)
    {
        for (const QString& file : cloneFiles)
        {
            if (!QFileInfo::exists(file))
                continue;
            const int id = QFontDatabase::addApplicationFont(file);
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (id >= 0 && !families.isEmpty())
                return {families.front(), true};
        }
    }
    for (const char* family : {"Liberation Sans", "DejaVu Sans Condensed", "DejaVu Sans"})
        if (HasFamily(QString::fromLatin1(family)))
            return {QString::fromLatin1(family), false};
    return {QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(), false};
}

// The files of `family` that fontconfig knows, in its order; exactly that family, no substitute.
QStringList FontconfigFiles(const char* family)
{
    QStringList files;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    if (pattern != nullptr && objects != nullptr &&
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family)) != 0)
    {
        if (FcFontSet* fonts = FcFontList(nullptr, pattern, objects))
        {
            for (int i = 0; i < fonts->nfont; ++i)
            {
                FcChar8* file = nullptr;
                if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file != nullptr)
                    files << QString::fromLocal8Bit(reinterpret_cast<const char*>(file));
            }
            FcFontSetDestroy(fonts);
        }
    }
    if (objects != nullptr)
        FcObjectSetDestroy(objects);
    if (pattern != nullptr)
        FcPatternDestroy(pattern);
    return files;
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

void TUiFonts::Apply(QApplication& application, const QStringList& cloneFiles)
{
    QApplication::setStyle(new TWindowStyle);
    application.setPalette(QApplication::style()->standardPalette());
    Chosen() = ChooseBaseFamily(cloneFiles, application.devicePixelRatio());
    QApplication::setFont(Base());
}

QStringList TUiFonts::CloneFiles()
{
    // Wherever the distribution put it, as long as fontconfig knows it; Wine's own font folders
    // are not always among fontconfig's, so they are looked at after it.
    QStringList files = FontconfigFiles("MS Sans Serif");
    for (const char* file : {"/usr/share/wine/fonts/ms_sans_serif.ttf", "/usr/share/fonts/truetype/wine/ms_sans_serif.ttf",
                             "/usr/lib/wine/fonts/ms_sans_serif.ttf", "/opt/wine/share/wine/fonts/ms_sans_serif.ttf"})
        if (!files.contains(QString::fromLatin1(file)))
            files << QString::fromLatin1(file);
    return files;
}

QString TUiFonts::BaseFamily()
{
    if (Chosen().Family.isEmpty())
        Chosen() = ChooseBaseFamily(CloneFiles(), qApp != nullptr ? qApp->devicePixelRatio() : 1.0);
    return Chosen().Family;
}

bool TUiFonts::BaseIsClone()
{
    BaseFamily();
    return Chosen().Clone;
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
    // Every size tried is a font to look up and load, and a large caption may have to come down
    // by tens of pixels. Width and height grow about in proportion to the size, so the search
    // starts at the proportional guess and only corrects it a pixel at a time.
    const int largest = font.pixelSize();
    double overshoot = 1.0;
    const auto fits = [&](int pixels) {
        font.setPixelSize(pixels);
        const QFontMetrics metrics(font);
        const int advance = metrics.horizontalAdvance(text);
        const bool fit = advance <= width && metrics.height() <= height;
        if (!fit)
            overshoot = std::max(static_cast<double>(advance) / std::max(width, 1),
                                 static_cast<double>(metrics.height()) / std::max(height, 1));
        return fit;
    };
    if (largest <= kSmallestPixels || fits(largest))
    {
        font.setPixelSize(largest);
        return font;
    }
    int pixels = std::clamp(static_cast<int>(largest / overshoot), kSmallestPixels, largest - 1);
    if (fits(pixels))
    {
        while (pixels + 1 < largest && fits(pixels + 1))
            ++pixels;
    }
    else
    {
        while (pixels > kSmallestPixels && !fits(--pixels))
        {
        }
    }
    font.setPixelSize(pixels);
    return font;
}

} // namespace tollmarsh
