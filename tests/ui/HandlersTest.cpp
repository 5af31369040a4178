// The main window's handlers when idle: the source list and destination, the options, the
// configuration's effects, the links and the dialogs' settings.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include "UiTests.h"
#include "WindowFixture.h"
#include "run/MainThrd.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"
#include "ui/CheckConfig.h"
#include "ui/ConfigurationLoad.h"
#include "ui/LinkLabel.h"
#include "ui/NewsView.h"
#include "ui/UpDown.h"

using namespace tollmarsh;
using namespace tollmarsh::test;

namespace
{

// Hands every event of `watched` to `seen` before the object handles it, while it lives.
class EventWatch final : public QObject
{
public:
    // The filter is installed as the watch is built and removed in the destructor, so the watched
    // object must outlive the watch; declaring the watch after the object it watches keeps that
    // order.
    EventWatch(QObject* watched, std::function<void(QEvent*)> seen) : Watched(watched), Seen(std::move(seen))
    {
        Watched->installEventFilter(this);
    }
    ~EventWatch() override { Watched->removeEventFilter(this); }
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    // Returning false lets every event go on to the watched object's own handling, so the callback
    // only observes and can never swallow a paint or key.
    bool eventFilter(QObject*, QEvent* event) override
    {
        Seen(event);
        return false;
    }

private:
    // Not owned: the watch only borrows the object for installing and removing its filter.
    QObject* Watched;
    std::function<void(QEvent*)> Seen;
};

// Makes a folder the current one while it lives.
class CurrentFolder
{
public:
    // The previous folder is read in the member initializer, before the change, so the destructor
    // can put it back even when a QCOMPARE returns early from the test.
    explicit CurrentFolder(const std::filesystem::path& folder) : Previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    // Runs on every exit from the scope, including a failed check, so later tests see the folder
    // they started with.
    ~CurrentFolder() { std::filesystem::current_path(Previous); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path Previous;
};

// path.string() gives the narrow form of the path and fromStdString reads those bytes as UTF-8,
// which the non-ASCII row of AddFile relies on.
QString Q(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Texts come out in row order, so comparing the result checks the order of the entries as well as
// their content.
QStringList Items(const QListWidget* list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->item(i)->text();
    return items;
}

// Opens web addresses through the real services, into a registered handler instead of a browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // QDesktopServices calls the slot by its name "Open", so the slot must keep that name and a
    // single QUrl parameter; only one handler per scheme exists, so the destructor unsets it for
    // later tests.
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "Open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    // Every address handed over, in the order the desktop services passed them on.
    QList<QUrl> Opened;

public Q_SLOTS:
    // Records the address instead of opening a browser.
    void Open(const QUrl& url) { Opened << url; }
};

} // namespace

class HandlersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each entry of "typed" is put in the source edit and followed by a press of "Add File";
    // destBefore is put in the destination edit first; list, edit and dest are what the list,
    // source edit and destination edit must then hold.
    void AddFile_data()
    {
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QString>("destBefore");
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("dest");
        // Names relative to the current folder are written "./name"; "." is that folder.
        QTest::newRow("blanks around") << QStringList{"  report.txt \t"} << "" << QStringList{"./report.txt"}
                                       << "./report.txt" << "./";
        // The same name pressed twice gives one entry, so a repeated add is dropped rather than
        // listed again.
        QTest::newRow("second press") << QStringList{"report.txt", "report.txt"} << ""
                                      << QStringList{"./report.txt"} << "./report.txt" << "./";
        // Names that differ in letter case are different files here.
        QTest::newRow("other letter case") << QStringList{"report.txt", "REPORT.TXT"} << ""
                                           << QStringList{"./report.txt", "./REPORT.TXT"} << "./REPORT.TXT" << "./";
        // The dots are resolved in the name and the destination gets the entry's folder with a
        // trailing slash, here "./lists/" for "./lists/a b.txt".
        QTest::newRow("relative with dots") << QStringList{"sub/../lists/a b.txt"} << ""
                                            << QStringList{"./lists/a b.txt"} << "./lists/a b.txt" << "./lists/";
        QTest::newRow("non-ASCII name") << QStringList{"списки/прокси.txt"} << ""
                                        << QStringList{"./списки/прокси.txt"} << "./списки/прокси.txt"
                                        << "./списки/";
        // A destination that already holds text is left as it was; only an empty one takes the
        // folder of the added file.
        QTest::newRow("destination kept") << QStringList{"report.txt"} << "/tmp/out.txt"
                                          << QStringList{"./report.txt"} << "./report.txt" << "/tmp/out.txt";
        // Blanks alone are trimmed to nothing: no entry is added, the edit ends empty and the
        // destination stays empty.
        QTest::newRow("only blanks") << QStringList{"   "} << "" << QStringList{} << "" << "";
        // An absolute name is kept as typed, and its folder "/srv/lists/" becomes the destination.
        QTest::newRow("absolute") << QStringList{"/srv/lists/x.htm"} << "" << QStringList{"/srv/lists/x.htm"}
                                  << "/srv/lists/x.htm" << "/srv/lists/";
    }

    // Clicks the real button, so the signal connection is exercised as well as the handler behind
    // it.
    void AddFile()
    {
        QFETCH(QStringList, typed);
        QFETCH(QString, destBefore);
        QFETCH(QStringList, list);
        QFETCH(QString, edit);
        QFETCH(QString, dest);
        // The temporary folder is declared before the current-folder guard, so the guard is
        // destroyed first and restores the previous folder before the temporary one goes away.
        TempDir folder;
        const CurrentFolder current(folder.Path());
        // Read after the change of folder, this is the absolute prefix, with its slash, that the
        // form writes in place of a leading "./".
        const QString here = Q(std::filesystem::current_path()) + QLatin1Char('/');
        // Turns "./lists/" into here + "lists/"; texts without that prefix, such as "" or
        // "/tmp/out.txt", pass through unchanged.
        const auto resolve = [&here](QString text) { return text.startsWith(QStringLiteral("./")) ? here + text.mid(2) : text; };

        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        // Set before any press, so the rows can check whether adding a file overwrites a
        // destination that was already there.
        form.edFileDest->setText(destBefore);
        for (const QString& text : typed)
        {
            form.edFileSour->setText(text);
            QTest::mouseClick(form.bAddOneSourFile, Qt::LeftButton);
        }
        QStringList expected;
        for (const QString& item : list)
            expected << resolve(item);
        QCOMPARE(Items(form.lbListSourFiles), expected);
        QCOMPARE(form.edFileSour->text(), resolve(edit));
        QCOMPARE(form.edFileDest->text(), resolve(dest));
    }

    void AddSeveralRemoveAndClear()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.edFileSour->setText(QStringLiteral("/data/b.txt"));
        // Calls the handler directly; the later button clicks cover the signal path.
        form.bAddOneSourFileClick();
        // Emptied so the multi-select dialog's answer must fill the destination again.
        form.edFileDest->clear();
        // The next open dialog returns these four names: "/DATA/B.TXT" is added because letter
        // case counts, the second "/data/b.txt" is dropped as already listed, and the rest keep
        // the dialog's order.
        fixture.Services.OpenAnswers << QStringList{"/data/c.html", "/DATA/B.TXT", "/data/b.txt", "/data/a.txt"};
        QTest::mouseClick(form.bAddSourFiles, Qt::LeftButton);
        QCOMPARE(Items(form.lbListSourFiles),
                 (QStringList{"/data/b.txt", "/data/c.html", "/DATA/B.TXT", "/data/a.txt"}));
        QCOMPARE(form.edFileDest->text(), QStringLiteral("/data/"));
        const QFontMetrics metrics(form.lbListSourFiles->font());
        // The list's horizontal extent is the widest entry's text width in the list's font plus 5
        // pixels; of these entries the capitalized name is expected to be the widest.
        QCOMPARE(form.HorizontalExtent(), metrics.horizontalAdvance(QStringLiteral("/DATA/B.TXT")) + 5);

        // The dialog as designed.
        QCOMPARE(fixture.Services.Dialogs.size(), 1);
        // The services record the settings of each dialog shown, in order; exactly one open dialog
        // was shown so far.
        const TFileDialogSettings open = fixture.Services.Dialogs.front();
        // The filter is written as description|patterns pairs, with semicolons between the
        // patterns of one pair.
        QCOMPARE(open.Filter,
                 QStringLiteral("Text and HTML Files|*.txt;*.htm;*.html;*.shtml;*.phtml;*.asp;*.xml;*.htt;*.mht;*.eml;"
                                "*.php;*.pl;*.hta;*.php3|Text Files (*.txt)|*.txt|HTML Files (*.htm *.html *.shtml "
                                "*.phtml *.asp *.xml *.htt *.mht *.eml *.php *.pl *.hta *.php3)|*.htm;*.html;*.shtml;"
                                "*.phtml;*.asp;*.xml;*.htt;*.mht;*.eml;*.php;*.pl;*.hta;*.php3|All Files (*.*)|*.*"));
        QVERIFY(open.MultiSelect && open.PathMustExist && open.FileMustExist && open.NoTestFileCreate &&
                open.ReadOnlyTicked);
        // NameFilters turns the pairs into Qt's form: four entries, patterns joined by spaces
        // inside parentheses, and "*.*" shown as "*".
        const QStringList filters = NameFilters(open.Filter);
        QCOMPARE(filters.size(), 4);
        QVERIFY(filters[0].startsWith(QStringLiteral("Text and HTML Files (*.txt *.htm *.html ")));
        QCOMPARE(filters[1], QStringLiteral("Text Files (*.txt)"));
        QCOMPARE(filters[3], QStringLiteral("All Files (*)"));

        // A cancelled dialog changes nothing but the extent.
        form.bClearSourFilesClick();
        // With the list empty the extent falls back to the 5-pixel margin alone.
        QCOMPARE(form.HorizontalExtent(), 5);
        const QString longerName = QStringLiteral("/data/a-much-longer-name-than-the-others.txt");
        form.edFileSour->setText(longerName);
        form.bAddOneSourFileClick();
        QCOMPARE(form.HorizontalExtent(), metrics.horizontalAdvance(longerName) + 5);
        // No open answer is left queued, so the dialog acts as cancelled: the list keeps its one
        // entry and the extent is not recalculated down or up.
        form.bAddSourFilesClick();
        QCOMPARE(form.lbListSourFiles->count(), 1);
        QCOMPARE(form.HorizontalExtent(), metrics.horizontalAdvance(longerName) + 5);

        // A name far wider than the list, added with "Add File" alone, is shown whole: the list
        // scrolls sideways to its end (by the arrow keys too), and its hint holds the whole name.
        const QString longName = QStringLiteral("/data/") + QString(300, QLatin1Char('x')) + QStringLiteral(".txt");
        form.edFileSour->setText(longName);
        QTest::mouseClick(form.bAddOneSourFile, Qt::LeftButton);
        QListWidget* list = form.lbListSourFiles;
        // The Main page is made current so the list is shown and its scroll bar can become
        // visible.
        form.MainPageControl->setCurrentWidget(form.MainSheet);
        QCOMPARE(form.HorizontalExtent(), metrics.horizontalAdvance(longName) + 5);
        QCOMPARE(list->textElideMode(), Qt::ElideNone);
        // QTRY_VERIFY waits because the scroll bar's visibility is updated through queued layout
        // events, not at once.
        QTRY_VERIFY(list->horizontalScrollBar()->isVisible());
        // The scroll range is the extent minus the viewport's width: an extent of 2000 in a
        // 300-pixel viewport gives a maximum of 1700.
        QCOMPARE(list->horizontalScrollBar()->maximum(), form.HorizontalExtent() - list->viewport()->width());
        list->setFocus();
        // Row 1 is the long name, added after the longer name at row 0.
        list->setCurrentRow(1);
        QScrollBar* sideways = list->horizontalScrollBar();
        // Right scrolls the view sideways instead of moving the current row; Left brings it back
        // to 0, and the row stays 1.
        QTest::keyClick(list, Qt::Key_Right);
        QVERIFY(sideways->value() > 0);
        QTest::keyClick(list, Qt::Key_Left);
        QCOMPARE(sideways->value(), 0);
        QCOMPARE(list->currentRow(), 1);
        // The sideways wheel too.
        sideways->setValue(sideways->maximum() / 2);
        const int before = sideways->value();
        const QPointF inside(list->viewport()->rect().center());
        // An angle delta of -120 along x is one notch of a sideways wheel, with no pixel delta,
        // buttons or modifiers.
        QWheelEvent wheel(inside, list->viewport()->mapToGlobal(inside), QPoint(), QPoint(-120, 0), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // Sent to the viewport, where a scroll area receives its wheel events.
        QApplication::sendEvent(list->viewport(), &wheel);
        QVERIFY(sideways->value() != before);
        QCOMPARE(list->item(1)->toolTip(), longName);

        // Remove deletes every selected entry, neighbours included.
        form.bClearSourFilesClick();
        // Four entries, of which rows 0, 1 and 3 are then selected: only "/d/3" must remain after
        // Remove.
        for (const char* name : {"/d/1", "/d/2", "/d/3", "/d/4"})
        {
            form.edFileSour->setText(QString::fromLatin1(name));
            form.bAddOneSourFileClick();
        }
        form.lbListSourFiles->item(0)->setSelected(true);
        form.lbListSourFiles->item(1)->setSelected(true);
        form.lbListSourFiles->item(3)->setSelected(true);
        QTest::mouseClick(form.bRemoveSourFiles, Qt::LeftButton);
        QCOMPARE(Items(form.lbListSourFiles), QStringList{"/d/3"});
        QTest::mouseClick(form.bClearSourFiles, Qt::LeftButton);
        QCOMPARE(form.lbListSourFiles->count(), 0);
    }

    void BrowseDestination()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        // Three save answers: two names and then an empty string, which the form must treat as a
        // cancelled dialog.
        fixture.Services.SaveAnswers << QStringLiteral("/out/good.txt") << QStringLiteral("/other/x.txt")
                                     << QString();
        QTest::mouseClick(form.BrowseDest, Qt::LeftButton);
        QCOMPARE(form.edFileDest->text(), QStringLiteral("/out/good.txt"));
        // The source edit was empty at this point, so it takes the chosen file's folder; at the
        // second browse it already holds text and keeps it.
        QVERIFY2(form.edFileSour->text() == QStringLiteral("/out/"), "an empty source edit gets the folder");
        form.BrowseDestClick();
        QCOMPARE(form.edFileDest->text(), QStringLiteral("/other/x.txt"));
        QCOMPARE(form.edFileSour->text(), QStringLiteral("/out/"));
        form.BrowseDestClick(); // cancelled
        QCOMPARE(form.edFileDest->text(), QStringLiteral("/other/x.txt"));
        // The first save dialog's recorded settings.
        const TFileDialogSettings save = fixture.Services.Dialogs.front();
        QCOMPARE(save.Filter, QStringLiteral("Text Files (*.txt)|*.txt|JSON Files (*.json)|*.json|CSV Files (*.csv)|*.csv|"
                                           "All Files (*.*)|*.*"));
        QCOMPARE(save.DefaultExt, QStringLiteral("txt"));
        QVERIFY(save.OverwritePrompt && save.CreatePrompt && save.PathMustExist && save.NoReadOnlyReturn);
    }

    // The timeout runs from 1 to 30 and the thread count up to 5: each "+" steps one up, each "-"
    // one down, clamped at the ends, and any other key, a digit included, leaves the edit as it
    // was.
    void PlusAndMinusKeys_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("shown");
        QTest::newRow("timeout up") << "edTimeOut" << 20 << "+" << "21";
        QTest::newRow("timeout down") << "edTimeOut" << 20 << "--" << "18";
        QTest::newRow("timeout stays at 30") << "edTimeOut" << 30 << "+" << "30";
        QTest::newRow("timeout stays at 1") << "edTimeOut" << 1 << "-" << "1";
        QTest::newRow("other keys change nothing") << "edTimeOut" << 20 << "a9 " << "20";
        QTest::newRow("threads stay at 5") << "edNumThreads" << 5 << "+" << "5";
        QTest::newRow("threads stay at 1") << "edNumThreads" << 1 << "-" << "1";
    }

    void PlusAndMinusKeys()
    {
        QFETCH(QString, edit);
        QFETCH(int, start);
        QFETCH(QString, keys);
        QFETCH(QString, shown);
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        // The edit is found by its object name from the row, and the up-down that drives it is
        // chosen by comparing the found pointer.
        auto* line = form.findChild<QLineEdit*>(edit);
        TUpDown* upDown = line == form.edTimeOut ? form.TimeOutUpDown : form.NumThreadsUpDown;
        // The start value is set through the up-down, so the edit shows it before any key is
        // typed.
        upDown->SetPosition(start);
        QTest::keyClicks(line, keys);
        QCOMPARE(line->text(), shown);
        // The edit's text and the up-down's position must stay in step after every key.
        QCOMPARE(upDown->Position(), shown.toInt());
    }

    void UpDownArrowsClick()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.MainPageControl->setCurrentWidget(form.OptionsSheet);
        // A click near the top of the up-down hits its upper arrow and raises 20 to 21; two clicks
        // lower down, near y 18, hit the lower arrow and give 19.
        QTest::mouseClick(form.TimeOutUpDown, Qt::LeftButton, {}, QPoint(7, 3));
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("21"));
        QTest::mouseClick(form.TimeOutUpDown, Qt::LeftButton, {}, QPoint(7, 18));
        QTest::mouseClick(form.TimeOutUpDown, Qt::LeftButton, {}, QPoint(7, 18));
        QCOMPARE(form.edTimeOut->text(), QStringLiteral("19"));
    }

    void ThreadCountFromTheConfiguration_data()
    {
        // An empty value adds no MaxThreads line at all to the configuration.
        QTest::addColumn<QString>("maxThreads"); // empty: no such line
        QTest::addColumn<QString>("shown");
        // The edit shows a configured count up to 1024, beyond the up-down's range; a larger one
        // is capped at 1024, and zero, negative, non-numeric or missing values give 3.
        QTest::newRow("8 beyond the up-down's range") << "8" << "8";
        QTest::newRow("capped like the command line's") << "100000" << "1024";
        QTest::newRow("0") << "0" << "3";
        QTest::newRow("missing") << "" << "3";
        QTest::newRow("negative") << "-4" << "3";
        QTest::newRow("not a number") << "many" << "3";
    }

    void ThreadCountFromTheConfiguration()
    {
        QFETCH(QString, maxThreads);
        QFETCH(QString, shown);
        WindowFixture fixture;
        std::vector<std::pair<std::string, std::string>> extra;
        if (!maxThreads.isEmpty())
            extra.emplace_back("MaxThreads", maxThreads.toStdString());
        // Set before the form is shown, because showing the form is what reads the configuration.
        fixture.Service.SetConfiguration(fixture.Service.DefaultConfiguration(extra));
        TMainForm& form = fixture.Show();
        QCOMPARE(form.edNumThreads->text(), shown);
        // Whatever the edit shows, the up-down's own position stays at 3.
        QCOMPARE(form.NumThreadsUpDown->Position(), 3);
    }

    void TypesMissingFromTheConfigurationAreDisabled()
    {
        // The configuration lists only an http and a socks4 entry, so only those two proxy types
        // may be enabled.
        WindowFixture fixture(ConfigurationFile({{"http-0", "http://127.0.0.1:1/h"}, {"socks4-0", "http://127.0.0.1:1/s4"}}));
        TMainForm& form = fixture.Show();
        QVERIFY(fixture.Services.Messages.isEmpty());
        QVERIFY(form.Start->isEnabled());
        QVERIFY(form.rbptHTTP->isEnabled());
        QVERIFY(form.rbptsocks4->isEnabled());
        for (QRadioButton* off : {form.rbptSOCKS, form.rbptHTTPS, form.rbptemailhttps, form.rbptemailsocks4,
                                  form.rbptsocks5, form.rbptemailsocks5})
            QVERIFY2(!off->isEnabled(), qPrintable(off->objectName()));
        // The default choice stays checked even though disabled.
        QVERIFY2(form.rbptSOCKS->isChecked(), "the default choice stays selected though disabled");
    }

    void NoConfiguration()
    {
        WindowFixture fixture(""); // the mirror answers 404
        // The form is built by hand rather than through fixture.Show so the splash can be attached
        // before show() starts the load.
        TCheckConfiguration splash;
        fixture.Form = std::make_unique<TMainForm>(&fixture.Services, &fixture.Configuration);
        fixture.Form->CheckConfiguration = &splash;
        bool splashShownAtMessage = false;
        // Called when a message is shown, this records whether the splash was still up at that
        // moment; it must be, and it must be gone afterwards.
        fixture.Services.OnMessage = [&](const QString&) { splashShownAtMessage = splash.isVisible(); };
        fixture.Form->show();
        TMainForm& form = *fixture.Form;
        QCOMPARE(fixture.Services.Messages,
                 QStringList{"You are not connected to Internet or configuration is bad - please update program "
                             "from web site " +
                             QUrl(QString::fromStdString(std::string(MakerWebSite()))).host() + " !"});
        QVERIFY(splashShownAtMessage);
        QVERIFY(!splash.isVisible());
        QVERIFY(!form.Start->isEnabled());
        // A failed configuration turns the window to its About page, with "No news" in both the
        // label and the news view.
        QCOMPARE(form.MainPageControl->currentWidget(), form.AboutSheet);
        QVERIFY(!form.Label1->isHidden());
        QCOMPARE(form.Label1->text(), QStringLiteral("No news"));
        QCOMPARE(form.NewsBrowser->toPlainText(), QStringLiteral("No news"));
        for (QRadioButton* button : form.findChildren<QRadioButton*>())
            QVERIFY(!button->isEnabled());
        // Enter cannot start a run either.
        QTest::keyClick(&form, Qt::Key_Return);
        QCOMPARE(form.Tag, 0);
        QVERIFY(!gMainThread);
    }

    void NewsBringsItsPageToTheFront()
    {
        WindowFixture fixture;
        fixture.Service.SetConfiguration(
            fixture.Service.DefaultConfiguration({{"News", "about:<p>Service moved</p>"}}));
        TMainForm& form = fixture.Show();
        // A News entry in the configuration brings the News page to the front with the entry's
        // text shown.
        QCOMPARE(form.MainPageControl->currentWidget(), form.NewsSheet);
        QVERIFY(form.NewsBrowser->isVisible());
        QCOMPARE(form.NewsBrowser->toPlainText(), QStringLiteral("Service moved"));
    }

    void SplashIsPaintedWhileTheConfigurationLoads()
    {
        WindowFixture fixture;
        TCheckConfiguration splash;
        fixture.Form = std::make_unique<TMainForm>(&fixture.Services, &fixture.Configuration);
        fixture.Form->CheckConfiguration = &splash;
        // The first paint of the splash, as it happens: whether the splash was up, and how many
        // requests the mirror had seen by then.
        bool visibleWhenPainted = false;
        // 99 means "not yet painted", so only the first paint of the splash is recorded.
        std::size_t mirrorRequestsWhenPainted = 99;
        EventWatch paints(&splash, [&](QEvent* event) {
            if (event->type() == QEvent::Paint && mirrorRequestsWhenPainted == 99)
            {
                visibleWhenPainted = splash.isVisible();
                mirrorRequestsWhenPainted = fixture.Service.MirrorCount();
            }
        });
        // Timers run only while the UI thread handles events: this one counts how often it did
        // while the splash was up. (The download runs on a thread of its own; that the UI thread
        // keeps handling its events through a long download is SplashStaysServedWhileAMirrorIsSlow.)
        int looks = 0;
        QTimer look;
        // A zero-interval timer fires each time the event loop is free, so looks grows only if
        // show() keeps handling events while the splash is up.
        look.setInterval(0);
        QObject::connect(&look, &QTimer::timeout, [&] { looks += splash.isVisible() ? 1 : 0; });
        look.start();
        fixture.Form->show();
        look.stop();
        QVERIFY(looks >= 1);
        QVERIFY(splash.PaintCount() > 0);
        QVERIFY(visibleWhenPainted);
        // The splash was painted before the mirror saw any request, and the whole start-up made
        // exactly one request.
        QCOMPARE(mirrorRequestsWhenPainted, std::size_t{0});
        QCOMPARE(fixture.Service.MirrorCount(), std::size_t{1});
        QVERIFY(!splash.isVisible());
        QCOMPARE(splash.size(), QSize(313, 36));
        QCOMPARE(splash.windowTitle(), QStringLiteral("Checking configuration..."));
        QVERIFY(splash.windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(splash.mainlabel->text(), QStringLiteral("Getting configuration from Internet. Please wait ..."));
        // A wider font may widen the text's place, never move it off its row.
        QVERIFY(splash.mainlabel->geometry().contains(QRect(17, 9, 287, 17)) || splash.mainlabel->width() > 287);
        QCOMPARE(splash.mainlabel->y(), 9);
        QCOMPARE(splash.mainlabel->height(), 17);
        QVERIFY(splash.mainlabel->font().bold());
    }

    // The program starts the download before it builds the window: showing the window waits for
    // that download, even when it is over already, and makes no second one.
    void DownloadStartedEarlyIsTheOneUsed()
    {
        WindowFixture fixture;
        // Building the load starts the download at once; the QTRY waits up to five seconds for
        // that one request to reach the mirror.
        TConfigurationLoad early(fixture.Configuration);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.Service.MirrorCount(), std::size_t{1}, 5000);
        TCheckConfiguration splash;
        fixture.Form = std::make_unique<TMainForm>(&fixture.Services, &fixture.Configuration);
        fixture.Form->CheckConfiguration = &splash;
        // Handed to the form so show() waits on this download instead of starting one of its own,
        // which keeps the request count at 1.
        fixture.Form->ConfigurationLoad = &early;
        fixture.Form->show();
        QCOMPARE(fixture.Service.MirrorCount(), std::size_t{1});
        QVERIFY(fixture.Services.Messages.isEmpty());
        QVERIFY(fixture.Form->Start->isEnabled());
        QVERIFY(fixture.Form->rbptHTTP->isEnabled());
        QVERIFY(splash.PaintCount() > 0);
        QVERIFY(!splash.isVisible());
    }

    void SplashStaysServedWhileAMirrorIsSlow()
    {
        // The mirror takes a while before it answers: the UI thread keeps handling its events.
        const std::string body = ConfigurationFile({{"http-0", "http://127.0.0.1:1/h"}});
        LoopbackHttpServer mirror;
        // The handler runs on the server's own thread and sleeps 800 ms before answering, so the
        // download lasts at least that long.
        mirror.Server().Get("/tollmarsh.cfg", [&body](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            response.set_content(body, "text/plain");
        });
        mirror.Start();
        RecordingServices services;
        MTProxyListPut configuration;
        // This mirror is the only one, so the slow answer is the one the form waits for.
        configuration.Mirrors = {mirror.Url("/tollmarsh.cfg")};
        TCheckConfiguration splash;
        TMainForm form(&services, &configuration);
        form.CheckConfiguration = &splash;
        int looks = 0;
        QTimer look;
        look.setInterval(0);
        QObject::connect(&look, &QTimer::timeout, [&] { looks += splash.isVisible() ? 1 : 0; });
        look.start();
        QElapsedTimer clock;
        clock.start();
        form.show();
        look.stop();
        // At least 700 ms, leaving slack below the 800 ms the mirror sleeps.
        QVERIFY(clock.elapsed() >= 700);
        // Eight or more timer firings while the splash was visible show that the UI thread kept
        // handling events through the wait.
        QVERIFY2(looks >= 8, qPrintable(QString::number(looks)));
        QVERIFY(services.Messages.isEmpty());
        // The configuration holds only an http entry, so HTTP is enabled and SOCKS is not.
        QVERIFY(form.rbptHTTP->isEnabled() && !form.rbptSOCKS->isEnabled());
    }

    // A mirror that accepts the connection and never answers would keep the splash up for its
    // whole time-out, mirror after mirror; Esc or closing the splash ends the start-up as a
    // failed configuration does.
    void SplashCanBeClosed_data()
    {
        QTest::addColumn<bool>("escape");
        // The download started before the window is shown, as the program starts it.
        QTest::addColumn<bool>("startedEarly");
        QTest::newRow("Esc") << true << false;
        QTest::newRow("close") << false << false;
        QTest::newRow("Esc, download started early") << true << true;
        QTest::newRow("close, download started early") << false << true;
    }

    void SplashCanBeClosed()
    {
        QFETCH(bool, escape);
        QFETCH(bool, startedEarly);
        // Listens, never accepts: the kernel completes the connections, nobody answers.
        const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(silent >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QCOMPARE(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The backlog lets the kernel complete up to eight connections without accept, so each
        // download connects and then waits for an answer that never comes.
        QCOMPARE(::listen(silent, 8), 0);
        QCOMPARE(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/tollmarsh.cfg";

        RecordingServices services;
        MTProxyListPut configuration;
        // Three mirrors at the same silent address, so without closing the splash the start-up
        // would wait out the time-out three times.
        configuration.Mirrors = {url, url, url};
        // Declared before the form, so it is destroyed after the form that holds a pointer to it;
        // it exists only in the rows that start early.
        std::optional<TConfigurationLoad> early;
        if (startedEarly)
            early.emplace(configuration);
        TCheckConfiguration splash;
        TMainForm form(&services, &configuration);
        form.CheckConfiguration = &splash;
        if (early)
            form.ConfigurationLoad = &*early;
        // The form is the timer's context: should the start-up end before it fires, the call is
        // dropped with the form instead of reaching a later test.
        bool asked = false;
        // 300 ms in, the splash is closed by Esc on the form or by closing it directly.
        QTimer::singleShot(300, &form, [&] {
            asked = true;
            if (escape)
                QTest::keyClick(&form, Qt::Key_Escape);
            else
                splash.close();
        });
        QElapsedTimer clock;
        clock.start();
        form.show();
        ::close(silent);
        // If asked is false, the start-up ended before the timer could close the splash, and the
        // time check would prove nothing.
        QVERIFY2(asked, "the start-up ended before the splash was closed");
        // Well under one mirror's wait, so closing the splash ended the start-up instead of
        // letting it move on to the next mirror.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(services.Messages.size(), 1);
        QVERIFY(services.Messages.front().startsWith(QStringLiteral("You are not connected to Internet")));
        QVERIFY(!splash.isVisible());
        QVERIFY(!form.Start->isEnabled());
        // The configuration's Aborted flag is left unset by a closed splash.
        QVERIFY(!configuration.Aborted);
    }

    void LinksOpenTheirCaption()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        QTest::mouseClick(form.lbMainURL, Qt::LeftButton);
        QTest::mouseClick(form.lbMirrorURL, Qt::LeftButton);
        // A link clicked in the news goes the same way.
        Q_EMIT form.NewsBrowser->anchorClicked(QUrl(QStringLiteral("https://news.example.org/item")));
        // Both captions and the news link, in the order they were clicked.
        QCOMPARE(fixture.Services.Urls, (QList<QUrl>{QUrl(form.lbMainURL->text()), QUrl(form.lbMirrorURL->text()),
                                                     QUrl(QStringLiteral("https://news.example.org/item"))}));

        // The real services hand web addresses to the desktop, and only web and mail ones.
        const UrlCatcher catcher;
        TUiServices& real = DefaultUiServices();
        QVERIFY(real.OpenUrl(QUrl(QStringLiteral("https://example.org/a"))));
        // Addresses other than web and mail ones are refused with false and never reach the
        // desktop, so the catcher records only the one https address.
        QVERIFY(!real.OpenUrl(QUrl(QStringLiteral("file:///etc/passwd"))));
        QVERIFY(!real.OpenUrl(QUrl(QStringLiteral("javascript:alert(1)"))));
        QCOMPARE(catcher.Opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/a"))});
    }

    void RealMessageBoxIsShownAndClosed()
    {
        QString shownText;
        QString shownTitle;
        // The timer runs inside the message box's modal loop, reads the box's text and title, and
        // presses OK so ShowMessage returns.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            shownText = box->text();
            shownTitle = box->windowTitle();
            box->button(QMessageBox::Ok)->click();
        });
        // A carriage return in the message is shown as a line break, and the box's title is
        // "Tollmarsh".
        DefaultUiServices().ShowMessage(nullptr, QStringLiteral("first line\rsecond line"));
        QCOMPARE(shownTitle, QStringLiteral("Tollmarsh"));
        QCOMPARE(shownText, QStringLiteral("first line\nsecond line"));
    }
};

TOLLMARSH_UI_TEST(HandlersTest);

#include "HandlersTest.moc"
