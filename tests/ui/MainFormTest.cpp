// The window as built: every control's name, kind, place, text, hint and state, the pages, the
// tab order, and whether every text fits its control in the chosen fonts.

#include <cmath>

#include <QAbstractButton>
#include <QImage>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "UiTests.h"
#include "WindowFixture.h"
#include "ui/CheckConfig.h"
#include "ui/LinkLabel.h"
#include "ui/NewsView.h"
#include "ui/TextFit.h"
#include "ui/UiFonts.h"
#include "ui/UpDown.h"

using namespace tollmarsh;
using namespace tollmarsh::test;

namespace
{

struct ExpectedControl
{
    const char* Name;
    const char* Kind; // a class the control inherits
    const char* Parent;
    int X, Y, W, H; // -1: not fixed by the design (the web addresses fit their texts)
    const char* Text; // nullptr: a build setting
    const char* Hint;
    bool Visible;
    bool Enabled;
};

// Written from the design, not from the window's own tables.
const ExpectedControl kExpected[] = {
    {"TopPanel", "QLabel", "MainForm", 0, 0, 411, 25, "Tollmarsh", "", true, false},
    {"MainPageControl", "QTabWidget", "MainForm", 0, 25, 411, 305, "", "", true, true},
    {"Start", "QPushButton", "MainForm", 176, 282, 65, 33, "Run", "", true, true},
    {"StatusBar", "QStatusBar", "MainForm", 0, 330, 411, 19, "Ready to work", "", true, true},
    {"lbSourceFile", "QLabel", "MainSheet", 8, 8, 305, 17, "Source file(s):", "", true, true},
    {"edFileSour", "QLineEdit", "MainSheet", 8, 24, 305, 21, "", "Source and destination files should not be the same!", true, true},
    {"bAddOneSourFile", "QPushButton", "MainSheet", 330, 24, 57, 21, "Add File", "Add one source file", true, true},
    {"lbListSourFiles", "QListWidget", "MainSheet", 8, 48, 305, 97, "", "", true, true},
    {"bAddSourFiles", "QPushButton", "MainSheet", 330, 64, 57, 21, "Add...", "Add source file(s)", true, true},
    {"bRemoveSourFiles", "QPushButton", "MainSheet", 330, 88, 57, 21, "Remove", "Remove selected source file(s)", true, true},
    {"bClearSourFiles", "QPushButton", "MainSheet", 330, 112, 57, 21, "Clear", "Clear list of source files", true, true},
    {"Label2", "QLabel", "MainSheet", 12, 152, 300, 17, "Destination file:", "", true, true},
    {"edFileDest", "QLineEdit", "MainSheet", 12, 168, 305, 21, "", "Source & destination files should not be the same!", true, true},
    {"BrowseDest", "QPushButton", "MainSheet", 334, 168, 57, 21, "Browse...", "", true, true},
    {"Label12", "QLabel", "MainSheet", 16, 192, 233, 17, "Already tested and under testing proxies:", "", true, true},
    {"lbCheckedProxies", "QLabel", "MainSheet", 257, 192, 68, 17, "0", "", true, true},
    {"Label21", "QLabel", "MainSheet", 78, 208, 171, 17, "Good proxies:", "", true, true},
    {"lbNumOfGoodProxies", "QLabel", "MainSheet", 257, 208, 68, 17, "0", "", true, true},
    {"SecondOptions", "QFrame", "OptionsSheet", 16, 8, 377, 193, "", "", true, true},
    {"edTimeOut", "QLineEdit", "SecondOptions", 124, 15, 31, 21, "20", "", true, true},
    {"TimeOutUpDown", "tollmarsh::TUpDown", "SecondOptions", 155, 15, 15, 21, "", "", true, true},
    {"Label18", "QLabel", "SecondOptions", 180, 18, 73, 15, "Timeout (sec)", "", true, true},
    {"Label19", "QLabel", "SecondOptions", 245, 18, 73, 15, "Max.Threads:", "", false, true},
    {"edNumThreads", "QLineEdit", "SecondOptions", 325, 15, 31, 21, "3", "", false, true},
    {"NumThreadsUpDown", "tollmarsh::TUpDown", "SecondOptions", 356, 15, 15, 21, "", "", false, true},
    {"rgProxyTypes", "QGroupBox", "SecondOptions", 16, 56, 345, 105, "The type of proxies",
     "If some proxy types are disabled - now program can't check this type of proxies", true, true},
    {"rbptHTTP", "QRadioButton", "rgProxyTypes", 32, 16, 121, 17, "All HTTP(S)", "All HTTP proxies: anonymous, elite, HTTPS", true, true},
    {"rbptSOCKS", "QRadioButton", "rgProxyTypes", 176, 16, 121, 17, "All SOCKS", "All SOCKS proxies - SOCKS 4 / SOCKS 5", true, true},
    {"rbptHTTPS", "QRadioButton", "rgProxyTypes", 32, 48, 121, 17, "HTTPS (CONNECT)", "HTTP + SSL, for opens https:// URLs and for ICQ", true, true},
    {"rbptemailhttps", "QRadioButton", "rgProxyTypes", 176, 48, 137, 17, "Mail-enabled HTTPS",
     "HTTPS (CONNECT) proxies with enabled connections to port 25 (SMTP)", true, true},
    {"rbptsocks4", "QRadioButton", "rgProxyTypes", 32, 64, 137, 17, "SOCKS 4", "simple Socks 4 proxies", true, true},
    {"rbptemailsocks4", "QRadioButton", "rgProxyTypes", 176, 64, 137, 17, "Mail-enabled SOCKS 4",
     "Socks 4 proxies with enabled connections to port 25 (SMTP)", true, true},
    {"rbptsocks5", "QRadioButton", "rgProxyTypes", 32, 80, 137, 17, "SOCKS 5", "simple Socks 5 proxies", true, true},
    {"rbptemailsocks5", "QRadioButton", "rgProxyTypes", 176, 80, 137, 17, "Mail-enabled SOCKS 5",
     "Socks 5 proxies with enabled connections to port 25 (SMTP)", true, true},
    {"cbSort_RemoveDupes", "QCheckBox", "SecondOptions", 111, 168, 156, 17, "Sort and remove duplicates", "", true, true},
    {"Image1", "QLabel", "AboutSheet", 8, 24, 32, 32, "", "", true, true},
    {"Image2", "QLabel", "AboutSheet", 43, 8, 32, 32, "", "", true, true},
    {"Label6", "QLabel", "AboutSheet", 88, 32, 89, -1, "Build:", "", true, true},
    {"Label4", "QLabel", "AboutSheet", 184, 32, 177, -1, "06 July 2004", "", true, true},
    {"Label7", "QLabel", "AboutSheet", 88, 56, 89, -1, "Version:", "", true, true},
    {"Label8", "QLabel", "AboutSheet", 184, 56, 177, -1, "2.2.1", "release", true, true},
    {"mmInfo", "QPlainTextEdit", "AboutSheet", 0, 80, 401, 98, nullptr, "", true, true},
    {"lbMainURL", "tollmarsh::TLinkLabel", "AboutSheet", -1, 184, -1, 17, nullptr, "The main URL of homepage", true, true},
    {"lbMirrorURL", "tollmarsh::TLinkLabel", "AboutSheet", -1, -1, -1, 17, nullptr, nullptr, true, true},
    {"Label1", "QLabel", "NewsSheet", 120, 80, 161, 49, "No news", "", true, true},
    {"NewsBrowser", "tollmarsh::TNewsView", "NewsSheet", 0, 0, 401, 225, nullptr, "", true, true},
};

QString TextOf(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* group = qobject_cast<QGroupBox*>(widget))
        return group->title();
    if (auto* status = qobject_cast<QStatusBar*>(widget))
        return status->currentMessage();
    return {};
}

// The room a control leaves for its text: the window's own measure, and an edit's inner room.
QRect RoomFor(QWidget* widget)
{
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->contentsRect().adjusted(2, 0, -2, 0);
    return TextRoom(widget);
}

// Where the text is drawn inside `room`, in the control's coordinates: labels place it by their
// alignment, other controls from the start of their room.
QRect TextRect(QWidget* control, const QRect& room)
{
    const QString text = TextOf(control);
    const QFontMetrics metrics(control->font());
    const QSize size(std::min(metrics.horizontalAdvance(text), room.width()), metrics.height());
    if (auto* label = qobject_cast<QLabel*>(control))
        return QStyle::alignedRect(Qt::LeftToRight, label->alignment(), size, room);
    if (qobject_cast<QGroupBox*>(control) != nullptr)
        return QRect(room.topLeft(), size);
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignLeft | Qt::AlignVCenter, size, room);
}

} // namespace

class MainFormTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void EveryControlAsDesigned()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        QCOMPARE(form.windowTitle(), QStringLiteral("Tollmarsh"));
        QCOMPARE(form.size(), QSize(411, 349));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);

        for (const ExpectedControl& row : kExpected)
        {
            const QString name = QString::fromLatin1(row.Name);
            auto* control = form.findChild<QWidget*>(name);
            QVERIFY2(control != nullptr, row.Name);
            QVERIFY2(control->inherits(row.Kind), row.Name);
            QCOMPARE(control->parentWidget()->objectName(), QString::fromLatin1(row.Parent));
            // A control whose text needs more room than the design gives (a wider font) may grow
            // sideways; it never moves off its design box or changes its row.
            const QRect place = control->geometry();
            if (row.X >= 0 && row.W >= 0)
                QVERIFY2(place.left() <= row.X && place.right() >= row.X + row.W - 1, row.Name);
            if (row.Y >= 0)
                QCOMPARE(place.y(), row.Y);
            if (row.H >= 0)
                QCOMPARE(place.height(), row.H);
            if (row.Text != nullptr)
                QCOMPARE(TextOf(control), QString::fromLatin1(row.Text));
            if (row.Hint != nullptr)
                QCOMPARE(control->toolTip(), QString::fromLatin1(row.Hint));
            QVERIFY2(control->isHidden() == !row.Visible, row.Name);
            QVERIFY2(control->isEnabled() == row.Enabled, row.Name);
        }

        // Exactly one proxy type chosen, "All SOCKS"; the sort box ticked; the up-downs' ranges.
        QVERIFY(Control<QRadioButton>(form, "rbptSOCKS")->isChecked());
        QCOMPARE(form.findChildren<QRadioButton*>().size(), 8);
        for (QRadioButton* button : form.findChildren<QRadioButton*>())
            QVERIFY(button == form.rbptSOCKS || !button->isChecked());
        QVERIFY(form.cbSort_RemoveDupes->isChecked());
        QVERIFY(form.edTimeOut->isReadOnly() && form.edNumThreads->isReadOnly());
        QCOMPARE(form.TimeOutUpDown->Minimum(), 1);
        QCOMPARE(form.TimeOutUpDown->Maximum(), 30);
        QCOMPARE(form.TimeOutUpDown->Position(), 20);
        QCOMPARE(form.NumThreadsUpDown->Maximum(), 5);
        QCOMPARE(form.NumThreadsUpDown->Position(), 3);
        QCOMPARE(form.lbListSourFiles->selectionMode(), QAbstractItemView::ExtendedSelection);
        QVERIFY(!form.lbListSourFiles->isSortingEnabled());
        QVERIFY(form.mmInfo->isReadOnly());
        QCOMPARE(form.mmInfo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QVERIFY(form.mmInfo->toPlainText().startsWith(
            QStringLiteral("This program is ESPECIALLY and ONLY for users that have corporate proxy")));
        QCOMPARE(form.mmInfo->document()->blockCount(), 6);
        QCOMPARE(form.lbMainURL->cursor().shape(), Qt::PointingHandCursor);
        // The web addresses in their row, or the second one just below the first; bold in the font
        // really drawn, not only asked for.
        QVERIFY(form.lbMirrorURL->y() == 184 || form.lbMirrorURL->y() == 201);
        QVERIFY(QFontInfo(form.lbMainURL->font()).bold() && QFontInfo(form.lbMirrorURL->font()).bold());
        QVERIFY(!form.MyTimer->isActive());
        QCOMPARE(form.MyTimer->interval(), 1000);
        QVERIFY(!form.Image1->pixmap().isNull() && !form.Image2->pixmap().isNull());
        QCOMPARE(form.Image1->pixmap().deviceIndependentSize().toSize(), QSize(32, 32));
        QCOMPARE(form.NewsSheet->children().indexOf(form.NewsBrowser),
                 form.NewsSheet->children().indexOf(form.Label1) + 1); // lies over the label
        QCOMPARE(form.NewsBrowser->toPlainText(), QStringLiteral("No news"));

        // The pages in order, About in front, no tab takes the focus; Start lies above the pages.
        QTabWidget* pages = form.MainPageControl;
        QCOMPARE(pages->count(), 4);
        const char* sheets[][2] = {{"MainSheet", "Main"}, {"OptionsSheet", "Options"}, {"AboutSheet", "About"},
                                   {"NewsSheet", "News"}};
        for (int i = 0; i < 4; ++i)
        {
            QCOMPARE(pages->widget(i)->objectName(), QString::fromLatin1(sheets[i][0]));
            QCOMPARE(pages->tabText(i), QString::fromLatin1(sheets[i][1]));
        }
        QCOMPARE(pages->currentWidget(), form.AboutSheet);
        QCOMPARE(pages->tabBar()->focusPolicy(), Qt::NoFocus);
        QVERIFY(form.children().indexOf(form.Start) > form.children().indexOf(pages));
        for (int i = 0; i < 4; ++i)
        {
            pages->setCurrentIndex(i);
            QVERIFY(form.Start->isVisible());
            QCOMPARE(form.childAt(form.Start->geometry().center()), form.Start);
        }
    }

    // The bitmap clone's strikes are drawn as tiny, spread letters when scaled, so at any other
    // ratio than 1 the window's font is a scalable one (CTest runs this class at 1.5 and 2).
    void BitmapCloneOnlyAtRatioOne()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        const QFontInfo shown(form.edFileSour->font());
        if (form.devicePixelRatio() != 1.0)
        {
            QVERIFY(!TUiFonts::BaseIsClone());
            QVERIFY(!TUiFonts::CloneFiles().isEmpty());
            QVERIFY2(shown.family() != QStringLiteral("MS Sans Serif"), qPrintable(shown.family()));
        }
    }

    // Every frame shows all four of its sides at the scale the window is drawn at: a one-pixel line
    // falling between device pixels at 1.25, 1.5 or 1.75 must not vanish. Looked for in the whole
    // window as drawn (the controls' places are then fractions of device pixels), in the middle of
    // each side, within the frame's outer two logical pixels. All failures are listed at once.
    void FramesShowOnEverySide()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        QStringList failures;
        int checked = 0;
        for (int page = 0; page < form.MainPageControl->count(); ++page)
        {
            form.MainPageControl->setCurrentIndex(page);
            const QImage window = form.grab().toImage();
            const qreal ratio = window.devicePixelRatio();
            const QColor face = form.palette().color(QPalette::Window);
            if (!qEnvironmentVariableIsEmpty("TOLLMARSH_TEST_FRAME_PICTURES"))
                window.save(qEnvironmentVariable("TOLLMARSH_TEST_FRAME_PICTURES") +
                            QStringLiteral("/frames-%1-%2.png").arg(page).arg(ratio));
            // The title panel's raised bevel is white on the face at its top and left by design.
            QList<QWidget*> framed;
            for (QWidget* control : form.MainPageControl->currentWidget()->findChildren<QWidget*>())
            {
                const auto* frame = qobject_cast<QFrame*>(control);
                const bool lined = (frame != nullptr && frame->frameShape() != QFrame::NoFrame &&
                                    qobject_cast<QLabel*>(control) == nullptr) ||
                                   qobject_cast<QLineEdit*>(control) != nullptr ||
                                   qobject_cast<QGroupBox*>(control) != nullptr;
                if (lined && control->isVisible() && !control->objectName().isEmpty() &&
                    !control->objectName().startsWith(QStringLiteral("qt_")))
                    framed << control;
            }
            for (QWidget* control : framed)
            {
                QRect box = QRect(control->mapTo(&form, QPoint(0, 0)), control->size());
                if (auto* group = qobject_cast<QGroupBox*>(control))
                {
                    QStyleOptionGroupBox option;
                    option.initFrom(group);
                    option.text = group->title();
                    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
                    box = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group)
                              .translated(box.topLeft());
                }
                // The side's device pixels: along its middle half, across the outer two logical
                // pixels and one device pixel outside.
                const auto side = [&](bool horizontal, bool start) {
                    const qreal from = horizontal ? box.left() + box.width() * 0.5 : box.top() + box.height() * 0.25;
                    const qreal to = horizontal ? box.left() + box.width() * 0.75 : box.top() + box.height() * 0.75;
                    const qreal edge = horizontal ? (start ? box.top() : box.bottom() + 1)
                                                  : (start ? box.left() : box.right() + 1);
                    const int first = static_cast<int>(std::floor((start ? edge : edge - 2) * ratio)) - (start ? 1 : 0);
                    const int last = static_cast<int>(std::ceil((start ? edge + 2 : edge) * ratio)) - (start ? 1 : 0);
                    for (int across = first; across <= last; ++across)
                    {
                        int lit = 0;
                        int all = 0;
                        for (int along = static_cast<int>(from * ratio); along < static_cast<int>(to * ratio); ++along)
                        {
                            const QPoint at = horizontal ? QPoint(along, across) : QPoint(across, along);
                            if (!window.rect().contains(at))
                                continue;
                            ++all;
                            if (std::abs(window.pixelColor(at).lightness() - face.lightness()) >= 30)
                                ++lit;
                        }
                        if (all > 0 && lit >= all * 9 / 10)
                            return true;
                    }
                    return false;
                };
                const char* names[] = {"top", "bottom", "left", "right"};
                const bool shown[] = {side(true, true), side(true, false), side(false, true), side(false, false)};
                for (int i = 0; i < 4; ++i)
                    if (!shown[i])
                        failures << control->objectName() + QLatin1Char(' ') + QLatin1String(names[i]);
                ++checked;
            }
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("at %1 with %2: ").arg(form.devicePixelRatio())
                                                    .arg(form.font().family()) + failures.join(QStringLiteral(", "))));
        QVERIFY(checked >= 8);
    }

    // The pictures are drawn for the screen's pixels: at a ratio above 1 each holds 32 × ratio
    // device pixels of real detail, not a 32-pixel bitmap blown up (whose 2 × 2 blocks at ratio 2
    // would all be one colour), and they look like the 32-pixel ones.
    void PicturesForTheScreensPixels()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        const qreal ratio = form.devicePixelRatio();
        for (QLabel* picture : {form.Image1, form.Image2})
        {
            const QImage image = picture->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(image.devicePixelRatio(), ratio);
            QCOMPARE(image.size(), QSize(qRound(32 * ratio), qRound(32 * ratio)));
            if (ratio == 1.0)
                continue;
            // Blocks of the size one bitmap pixel takes on the screen, rounded down.
            const int block = static_cast<int>(ratio);
            int mixed = 0;
            for (int y = 0; y + block <= image.height(); y += block)
                for (int x = 0; x + block <= image.width(); x += block)
                {
                    bool same = true;
                    for (int i = 0; i < block * block; ++i)
                        same = same && image.pixel(x + i % block, y + i / block) == image.pixel(x, y);
                    mixed += same ? 0 : 1;
                }
            if (block >= 2)
                QVERIFY2(mixed > 20, qPrintable(picture->objectName() + QStringLiteral(": blown up")));
            // The same picture: brought down to 32 pixels it differs little from the plain one.
            const QImage plain = QImage(QStringLiteral(":/images/") + picture->objectName() + QStringLiteral(".png"))
                                     .convertToFormat(QImage::Format_ARGB32);
            const QImage small = image.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            double difference = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x)
                    difference += std::abs(qGray(small.pixel(x, y)) - qGray(plain.pixel(x, y))) +
                                  std::abs(qAlpha(small.pixel(x, y)) - qAlpha(plain.pixel(x, y)));
            QVERIFY2(difference / (32 * 32) < 24, qPrintable(QString::number(difference / (32 * 32))));
        }
    }

    // The clone is found through fontconfig wherever it lies and whatever its file is called, and
    // it is the first choice at ratio 1 (CTest runs this with the clone under another name).
    void CloneFoundThroughFontconfig()
    {
        const QString found = qEnvironmentVariable("TOLLMARSH_TEST_CLONE_FOUND");
        if (found.isEmpty())
            QSKIP("needs the font set with the clone under another name");
        const QStringList files = TUiFonts::CloneFiles();
        QVERIFY(!files.isEmpty());
        QCOMPARE(files.front(), found);
        QVERIFY(TUiFonts::BaseIsClone());
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        QCOMPARE(QFontInfo(form.edFileSour->font()).family(), QStringLiteral("MS Sans Serif"));
    }

    // A large caption takes the largest size up to its own at which it fits its box, as trying
    // every size from the top would find; never below 8 pixels.
    void FitTextTakesTheLargestSizeThatFits_data()
    {
        QTest::addColumn<QFont>("font");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        const QString caption = QStringLiteral("Tollmarsh");
        QTest::newRow("fits as it is") << TUiFonts::Sans(21, true) << caption << 405 << 23;
        QTest::newRow("narrow box") << TUiFonts::Sans(50, false) << caption << 90 << 200;
        QTest::newRow("low box") << TUiFonts::Sans(50, false) << caption << 2000 << 20;
        QTest::newRow("monospaced") << TUiFonts::Mono(20, true) << QStringLiteral("checker.example.org") << 120 << 24;
        QTest::newRow("nothing fits") << TUiFonts::Sans(22, true) << caption << 3 << 3;
        QTest::newRow("empty box") << TUiFonts::Sans(22, true) << caption << 0 << 0;
    }

    void FitTextTakesTheLargestSizeThatFits()
    {
        QFETCH(QFont, font);
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(int, height);
        const auto fits = [&](int pixels) {
            QFont sized = font;
            sized.setPixelSize(pixels);
            const QFontMetrics metrics(sized);
            return metrics.horizontalAdvance(text) <= width && metrics.height() <= height;
        };
        int expected = font.pixelSize();
        while (expected > 8 && !fits(expected))
            --expected;
        const QFont fitted = TUiFonts::FitText(font, text, width, height);
        QCOMPARE(fitted.pixelSize(), expected);
        QCOMPARE(fitted.family(), font.family());
        QCOMPARE(fitted.bold(), font.bold());
    }

    // The radio rows lie inside the group box's frame, the options panel's bevel shows on all
    // four sides, and the labels look the same while a run has the pages disabled.
    void DrawnAsDesigned()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.MainPageControl->setCurrentWidget(form.OptionsSheet);

        QStyleOptionGroupBox option;
        option.initFrom(form.rgProxyTypes);
        option.text = form.rgProxyTypes->title();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QRect frame = form.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame,
                                                         form.rgProxyTypes);
        for (QRadioButton* radio : form.findChildren<QRadioButton*>())
            QVERIFY2(frame.adjusted(1, 1, -1, -1).contains(radio->geometry()), qPrintable(radio->objectName()));

        // The bevel's two lines, in device pixels (within three logical pixels of each edge: a
        // lone grab may end in a device pixel only half covered).
        const QImage panel = form.SecondOptions->grab().toImage();
        const QColor face = form.SecondOptions->palette().color(QPalette::Window);
        const int depth = static_cast<int>(std::ceil(3 * panel.devicePixelRatio()));
        const int w = panel.width();
        const int h = panel.height();
        const auto sideShows = [&](QPoint start, QPoint inward) {
            // A line that shows: clearly darker or lighter than the face, not white on near-white.
            int best = 0;
            for (int i = 0; i < depth; ++i)
                best = std::max(best, std::abs(panel.pixelColor(start + inward * i).lightness() - face.lightness()));
            return best >= 40;
        };
        QVERIFY2(sideShows({w / 2, 0}, {0, 1}), "top");
        QVERIFY2(sideShows({w / 2, h - 1}, {0, -1}), "bottom");
        QVERIFY2(sideShows({0, h / 2}, {1, 0}), "left");
        QVERIFY2(sideShows({w - 1, h / 2}, {-1, 0}), "right");

        QList<QLabel*> labels{form.Label18, form.lbSourceFile, form.Label12, form.lbCheckedProxies};
        QList<QImage> idle;
        for (QLabel* label : labels)
            idle << label->grab().toImage();
        form.DisableControls();
        for (int i = 0; i < labels.size(); ++i)
            QVERIFY2(labels[i]->grab().toImage() == idle[i], qPrintable(labels[i]->objectName()));
        form.EnableControls();
    }

    // The About page's values (monospaced) stand on their captions' baseline, whatever the fonts'
    // ascents: by the fonts' measures on both rows, and by the drawn pixels on the row without
    // descenders ("Version:" and "2.2.1"), whose lowest inked rows are then one.
    void AboutValuesOnTheirCaptionsBaseline()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.MainPageControl->setCurrentWidget(form.AboutSheet);
        const auto baseline = [&form](QLabel* label) {
            return label->mapTo(form.AboutSheet, label->contentsRect().topLeft()).y() +
                   QFontMetricsF(label->font()).ascent();
        };
        QVERIFY(std::abs(baseline(form.Label4) - baseline(form.Label6)) <= 0.5);
        QVERIFY(std::abs(baseline(form.Label8) - baseline(form.Label7)) <= 0.5);

        const QImage page = form.AboutSheet->grab().toImage();
        const qreal ratio = page.devicePixelRatio();
        const QColor face = form.AboutSheet->palette().color(QPalette::Window);
        const auto lowestInk = [&](QLabel* label) {
            const QRect area = label->geometry();
            const int top = static_cast<int>(std::floor(area.top() * ratio));
            const int bottom = std::min(page.height() - 1, static_cast<int>(std::ceil((area.bottom() + 1) * ratio)) - 1);
            const int left = static_cast<int>(std::floor(area.left() * ratio));
            const int right = std::min(page.width() - 1, static_cast<int>(std::ceil((area.right() + 1) * ratio)) - 1);
            for (int y = bottom; y >= top; --y)
                for (int x = left; x <= right; ++x)
                    if (std::abs(page.pixelColor(x, y).lightness() - face.lightness()) > 100)
                        return y;
            return -1;
        };
        const int caption = lowestInk(form.Label7);
        const int value = lowestInk(form.Label8);
        QVERIFY(caption > 0 && value > 0);
        // At other ratios the margin that moves a text is whole logical pixels (up to half of one
        // off), and round letters reach a little below the baseline.
        QVERIFY2(std::abs(caption - value) <= (ratio == 1.0 ? 0 : static_cast<int>(std::ceil(ratio))),
                 qPrintable(QStringLiteral("caption ends at %1, value at %2").arg(caption).arg(value)));
    }

    void TabOrderFollowsTheDesign()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.MainPageControl->setCurrentWidget(form.MainSheet);
        const QStringList mainOrder = {"edFileSour", "bAddOneSourFile", "lbListSourFiles", "bAddSourFiles",
                                       "bRemoveSourFiles", "bClearSourFiles", "edFileDest", "BrowseDest", "Start"};
        QStringList seen;
        QWidget* widget = form.edFileSour;
        for (int i = 0; i < mainOrder.size(); ++i)
        {
            seen << widget->objectName();
            do
                widget = widget->nextInFocusChain();
            while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisible() || !widget->isEnabled() ||
                   widget->focusProxy() != nullptr || widget->parentWidget() == nullptr);
        }
        QCOMPARE(seen, mainOrder);
        QCOMPARE(widget, form.edFileSour);
    }

    // Every text fits the room its control gives it, and no two texts that can be seen at the same
    // time overlap (a control may widen into free room, never onto its neighbour). All failures
    // are listed at once, since a font set usually breaks several places.
    void EveryTextFitsItsControl()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        TCheckConfiguration splash;
        QStringList failures;
        int checked = 0;
        for (int page = 0; page < form.MainPageControl->count(); ++page)
        {
            form.MainPageControl->setCurrentIndex(page);
            QList<QPair<QWidget*, QRect>> texts;
            for (QWidget* control : form.findChildren<QWidget*>())
            {
                const QString text = TextOf(control);
                if (text.isEmpty() || !control->isVisible() ||
                    qobject_cast<QStatusBar*>(control->parentWidget()) != nullptr)
                    continue;
                const QFontMetrics metrics(control->font());
                const QRect room = RoomFor(control);
                const QString what = control->objectName() + QStringLiteral(": \"") + text + QStringLiteral("\" needs ") +
                                     QString::number(metrics.horizontalAdvance(text)) + QLatin1Char('x') +
                                     QString::number(metrics.height()) + QStringLiteral(", has ") +
                                     QString::number(room.width()) + QLatin1Char('x') + QString::number(room.height());
                if (metrics.horizontalAdvance(text) > room.width() || metrics.height() > room.height() + 1)
                    failures << what;
                const QRect drawn = TextRect(control, room).translated(control->mapTo(&form, QPoint(0, 0)));
                for (const auto& [other, otherRect] : texts)
                    if (drawn.intersects(otherRect))
                        failures << control->objectName() + QStringLiteral(" overlaps ") + other->objectName();
                texts.append({control, drawn});
                ++checked;
            }
        }
        const QFontMetrics splashMetrics(splash.mainlabel->font());
        if (splashMetrics.horizontalAdvance(splash.mainlabel->text()) > splash.mainlabel->contentsRect().width() ||
            splash.mainlabel->geometry().right() >= splash.width())
            failures << QStringLiteral("splash text does not fit");
        for (int i = 0; i < form.MainPageControl->count(); ++i)
        {
            const QFontMetrics metrics(form.MainPageControl->tabBar()->font());
            if (metrics.horizontalAdvance(form.MainPageControl->tabText(i)) >
                form.MainPageControl->tabBar()->tabRect(i).width())
                failures << QStringLiteral("tab ") + form.MainPageControl->tabText(i);
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("with ") + form.font().family() + QStringLiteral(": ") +
                                                failures.join(QStringLiteral("; "))));
        QVERIFY(checked >= 40);
    }
};

TOLLMARSH_UI_TEST(MainFormTest);

#include "MainFormTest.moc"
