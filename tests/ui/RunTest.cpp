// Runs started, watched, stopped and closed from the window, against the loopback checking
// service: the real run controller and workers, the Qt dispatcher serving their calls.

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "UiTests.h"
#include "WindowFixture.h"
#include "net/ProxySettings.h"
#include "run/MainThrd.h"
#include "support/TempDir.h"
#include "ui/UpDown.h"

using namespace tollmarsh;
using namespace tollmarsh::test;
using namespace std::chrono_literals;

namespace
{

QString Q(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

std::string Proxy(int i)
{
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":1080";
}

// A source file of `count` proxies in some text; the first `good` of them work as SOCKS5.
std::filesystem::path WriteSources(const TempDir& folder, const std::string& name, int first, int count)
{
    const bool html = name.size() > 4 && name.substr(name.size() - 4) == ".htm";
    std::string text = html ? "<html><body>proxies of the day\r\n" : "proxies of the day\r\n";
    for (int i = first; i < first + count; ++i)
        text += html ? "<p>" + Proxy(i) + " fast</p>\r\n" : Proxy(i) + " fast\r\n";
    return folder.Write(name, text + (html ? "</body></html>\r\n" : ""));
}

void MarkGood(FakeCheckingService& service, int first, int count)
{
    for (int i = first; i < first + count; ++i)
        service.SetAnswer(Proxy(i), {fakeflags::Socks5});
}

std::vector<std::string> Lines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    const std::string bytes = ReadFileBytes(file);
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(bytes.substr(start, end - start));
    return lines;
}

bool HasTemporaryFile(const TempDir& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        if (entry.path().filename().string().rfind("~prx", 0) == 0)
            return true;
    return false;
}

void AddSource(TMainForm& form, const std::filesystem::path& file)
{
    form.edFileSour->setText(Q(file));
    form.bAddOneSourFileClick();
}

int Shown(const QLabel* label)
{
    return label->text().toInt();
}

// The controls of the Main and Options pages, at every depth, that the run switches off.
QList<QWidget*> PageControls(TMainForm& form)
{
    QList<QWidget*> controls = form.MainSheet->findChildren<QWidget*>();
    controls << form.OptionsSheet->findChildren<QWidget*>();
    QList<QWidget*> own;
    // Parts of composite controls (a list's viewport, scroll bars) follow their control.
    for (QWidget* control : controls)
        if (!control->objectName().isEmpty())
            own << control;
    return own;
}

} // namespace

class RunTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void WholeRun()
    {
        TempDir folder;
        WindowFixture fixture;
        MarkGood(fixture.Service, 0, 10);
        fixture.Service.SetDefaultAnswer({0, true, MarkerCase::AsWritten, 30ms});
        TMainForm& form = fixture.Show();
        AddSource(form, WriteSources(folder, "list.htm", 0, 40));
        form.edFileDest->setText(Q(folder.File("good.txt")));
        form.MainPageControl->setCurrentWidget(form.MainSheet);

        QTest::mouseClick(form.Start, Qt::LeftButton);
        QCOMPARE(form.Tag, 1);
        QCOMPARE(form.Start->text(), QStringLiteral("Stop"));
        QCOMPARE(form.StatusBar->currentMessage(), QStringLiteral("Working..."));
        QVERIFY(form.MyTimer->isActive());
        QCOMPARE(gProxySettings.CheckerUrl, fixture.Service.CheckerUrl("socks"));

        // Every control of the two pages but the labels is off; the other pages and Start are not.
        for (QWidget* control : PageControls(form))
        {
            if (qobject_cast<QLabel*>(control) != nullptr)
                QVERIFY2(!control->testAttribute(Qt::WA_ForceDisabled), qPrintable(control->objectName()));
            else
                QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        }
        QVERIFY(form.Start->isEnabled());
        QVERIFY(form.mmInfo->isEnabled());
        QVERIFY(form.MainPageControl->isEnabled());

        // The timer shows the counters while the run lasts.
        QTRY_VERIFY_WITH_TIMEOUT((form.MyTimerTimer(), Shown(form.lbCheckedProxies) > 0 && form.Tag == 1), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 30000);

        QCOMPARE(Shown(form.lbCheckedProxies), 40);
        QCOMPARE(Shown(form.lbNumOfGoodProxies), 10);
        QCOMPARE(form.Start->text(), QStringLiteral("Run"));
        QCOMPARE(form.StatusBar->currentMessage(), QStringLiteral("Ready to work"));
        QVERIFY(!form.MyTimer->isActive());
        QVERIFY(fixture.Services.Messages.isEmpty());
        for (QWidget* control : PageControls(form))
            QVERIFY2(control->isEnabled() || control == form.edNumThreads || control == static_cast<QWidget*>(form.NumThreadsUpDown) ||
                         control == form.Label19,
                     qPrintable(control->objectName()));
        const std::vector<std::string> lines = Lines(folder.File("good.txt"));
        QCOMPARE(lines.size(), std::size_t{10});
        for (const std::string& line : lines)
            QVERIFY2(line.size() > 7 && line.substr(line.size() - 7) == "@SOCKS5", line.c_str());
        QVERIFY(!HasTemporaryFile(folder));
    }

    void DestinationNameChoosesTheFormat_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("first");
        QTest::newRow("json") << "good.json" << "[";
        QTest::newRow("csv") << "good.CSV"
                             << "proxy,host,port,type,class,latency_ms,exit_address,exit_differs,country,asn,as_name,"
                                "checked_at";
        QTest::newRow("anything else") << "good.lst" << "10.0.0.1:1080@SOCKS5";
    }

    void DestinationNameChoosesTheFormat()
    {
        QFETCH(QString, name);
        QFETCH(QString, first);
        TempDir folder;
        WindowFixture fixture;
        MarkGood(fixture.Service, 0, 2);
        TMainForm& form = fixture.Show();
        AddSource(form, WriteSources(folder, "list.txt", 0, 3));
        form.edFileDest->setText(Q(folder.File(name.toStdString())));
        form.StartClick();
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 30000);
        QVERIFY(fixture.Services.Messages.isEmpty());
        const std::string written = ReadFileBytes(folder.File(name.toStdString()));
        QVERIFY2(written.rfind(first.toStdString() + "\r\n", 0) == 0, written.c_str());
        // Two good proxies: two lines, or two rows after the header or the opening bracket.
        const int lineCount = static_cast<int>(std::count(written.begin(), written.end(), '\n'));
        QCOMPARE(lineCount, name.endsWith(".lst") ? 2 : name.endsWith(".json") ? 4 : 3);
    }

    void StartFillsTheSettings_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("type");
        QTest::newRow("All HTTP(S)") << "rbptHTTP" << "http";
        QTest::newRow("All SOCKS") << "rbptSOCKS" << "socks";
        QTest::newRow("HTTPS (CONNECT)") << "rbptHTTPS" << "https";
        QTest::newRow("Mail-enabled HTTPS") << "rbptemailhttps" << "emailhttps";
        QTest::newRow("SOCKS 4") << "rbptsocks4" << "socks4";
        QTest::newRow("Mail-enabled SOCKS 4") << "rbptemailsocks4" << "emailsocks4";
        QTest::newRow("SOCKS 5") << "rbptsocks5" << "socks5";
        QTest::newRow("Mail-enabled SOCKS 5") << "rbptemailsocks5" << "emailsocks5";
    }

    void StartFillsTheSettings()
    {
        QFETCH(QString, button);
        QFETCH(QString, type);
        TempDir folder;
        WindowFixture fixture;
        fixture.Service.SetConfiguration(fixture.Service.DefaultConfiguration({{"MaxThreads", "4"}}));
        TMainForm& form = fixture.Show();
        form.findChild<QRadioButton*>(button)->setChecked(true);
        form.TimeOutUpDown->SetPosition(7);
        form.cbSort_RemoveDupes->setChecked(false);
        AddSource(form, folder.Write("a.txt", "nothing here\r\n"));
        // A bare name becomes the full path in the current folder.
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path(folder.Path());
        form.edFileDest->setText(QStringLiteral("good.txt"));
        form.StartClick();
        std::filesystem::current_path(previous);

        QCOMPARE(gProxySettings.CheckerUrl, fixture.Service.CheckerUrl(type.toStdString()));
        // The URLs the run may move to are the chosen type's.
        QCOMPARE(gProxySettings.CheckerUrls,
                 std::vector<std::string>{fixture.Service.CheckerUrl(type.toStdString())});
        QCOMPARE(gProxySettings.TimeoutMs, 7000);
        QCOMPARE(gProxySettings.UserAgent, std::string("Mozilla/4.0 (compatible)"));
        QCOMPARE(gProxySettings.TestingMarker, std::string("BRANNOCH: TESTING PROXY"));
        QCOMPARE(gProxySettings.HighAnonymousMarker, std::string("BRANNOCH: THIS PROXY IS HIGH ANONYMOUS"));
        QCOMPARE(gProxySettings.Socks5Marker2, std::string("BRANNOCH: THIS IS SOCKS5 PROXY"));
        const QString dest = Q(folder.File("good.txt"));
        QCOMPARE(form.edFileDest->text(), dest);
        QCOMPARE(gRunningOptions.DestFile, dest.toStdString());
        QCOMPARE(gRunningOptions.SourceFiles, std::vector<std::string>{folder.File("a.txt").string()});
        QVERIFY(!gRunningOptions.SortRemoveDupes);
        QCOMPARE(gRunningOptions.NumThreads, 4);
        QCOMPARE(gRunningOptions.TypeName, type.toStdString());
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
        QCOMPARE(fixture.Services.Messages,
                 QStringList{"Source file hasn't proxies to check! Please use format host:port"});
    }

    void DefaultTimeoutAndADisabledSelectedType()
    {
        WindowFixture fixture(ConfigurationFile({{"http-0", "http://127.0.0.1:1/h"}}));
        TMainForm& form = fixture.Show();
        QVERIFY(!form.rbptSOCKS->isEnabled() && form.rbptSOCKS->isChecked());
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.edFileSour->setFocus();
        QTest::keyClick(form.edFileSour, Qt::Key_Return); // Enter presses Run
        QCOMPARE(form.Tag, 1);
        QVERIFY2(gProxySettings.CheckerUrl.empty(), "the disabled selected type still counts");
        QVERIFY(gProxySettings.CheckerUrls.empty());
        QCOMPARE(gProxySettings.TimeoutMs, 20000);
        QCOMPARE(gRunningOptions.NumThreads, 3);
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
        QCOMPARE(fixture.Services.Messages, QStringList{"Source file does not specified!"});
        QVERIFY(!form.rbptSOCKS->isEnabled() && form.rbptHTTP->isEnabled());
        // Enter on the focused Run presses it once, not once for the key and once for the button.
        form.Start->setFocus();
        QTest::keyClick(form.Start, Qt::Key_Enter);
        QCOMPARE(form.Tag, 1);
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
        QCOMPARE(fixture.Services.Messages.size(), 2);
        QCOMPARE(fixture.Services.Messages.back(), QStringLiteral("Source file does not specified!"));
    }

    void InvalidOptionsLeaveTheWindowIdle()
    {
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        form.edNumThreads->setText(QStringLiteral("three"));
        form.StartClick();
        QCOMPARE(fixture.Services.Messages,
                 QStringList{"Invalid options or internal error - try to restart/reboot!"});
        QCOMPARE(form.Tag, 0);
        QCOMPARE(form.Start->text(), QStringLiteral("Run"));
        QVERIFY(!gMainThread);
        QVERIFY(form.edFileSour->isEnabled());
    }

    void StopAsksOnlyAfterTheMessage()
    {
        TempDir folder;
        WindowFixture fixture;
        MarkGood(fixture.Service, 0, 3);
        fixture.Service.SetDefaultAnswer({0, true, MarkerCase::AsWritten, 400ms});
        TMainForm& form = fixture.Show();
        AddSource(form, WriteSources(folder, "list.txt", 0, 200));
        form.edFileDest->setText(Q(folder.File("good.txt")));
        form.StartClick();
        QTRY_VERIFY_WITH_TIMEOUT((form.MyTimerTimer(), Shown(form.lbNumOfGoodProxies) == 3), 10000);

        bool stoppedDuringMessage = true;
        fixture.Services.OnMessage = [&](const QString&) { stoppedDuringMessage = gMainThread->Terminated(); };
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form.Start, Qt::LeftButton);
        QCOMPARE(fixture.Services.Messages, QStringList{"Checking proxy is terminated"});
        QVERIFY(!stoppedDuringMessage);
        QVERIFY(gMainThread->Terminated());
        QCOMPARE(form.StatusBar->currentMessage(), QStringLiteral("Please wait. Threads terminating..."));
        QCOMPARE(form.Tag, 1);
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(form.StatusBar->currentMessage(), QStringLiteral("Ready to work"));
        QCOMPARE(Lines(folder.File("good.txt")).size(), std::size_t{3});
        QVERIFY(!HasTemporaryFile(folder));
        QVERIFY(fixture.Service.CheckCount() < 200);
    }

    void SecondRunReleasesTheFirstAndNewsComesBack()
    {
        TempDir folder;
        WindowFixture fixture;
        fixture.Service.SetConfiguration(fixture.Service.DefaultConfiguration({{"News", "about:<p>news</p>"}}));
        MarkGood(fixture.Service, 0, 6);
        TMainForm& form = fixture.Show();
        QCOMPARE(form.MainPageControl->currentWidget(), form.NewsSheet);

        AddSource(form, WriteSources(folder, "a.txt", 0, 3));
        // Blanks and non-ASCII letters in the names reach the files as they are.
        form.edFileDest->setText(Q(folder.File("хорошие прокси.txt")));
        form.MainPageControl->setCurrentWidget(form.MainSheet);
        form.StartClick();
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
        QCOMPARE(form.MainPageControl->currentWidget(), form.NewsSheet);
        QVERIFY2(gMainThread, "the controller of the latest run is kept");

        // The first controller goes before the options are filled: its release clears them.
        form.bClearSourFilesClick();
        AddSource(form, WriteSources(folder, "список b.txt", 3, 3));
        form.MainPageControl->setCurrentWidget(form.OptionsSheet);
        form.StartClick();
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 10000);
        QVERIFY(fixture.Services.Messages.isEmpty());
        QCOMPARE(form.MainPageControl->currentWidget(), form.NewsSheet);
        QCOMPARE(Lines(folder.File("хорошие прокси.txt")),
                 (std::vector<std::string>{Proxy(3) + "@SOCKS5", Proxy(4) + "@SOCKS5", Proxy(5) + "@SOCKS5"}));
    }

    void ClosingDuringARunKeepsWhatWasFound()
    {
        TempDir folder;
        WindowFixture fixture;
        MarkGood(fixture.Service, 0, 6);
        fixture.Service.SetDefaultAnswer({0, true, MarkerCase::AsWritten, 500ms});
        TMainForm& form = fixture.Show();
        AddSource(form, WriteSources(folder, "list.txt", 0, 300));
        form.edFileDest->setText(Q(folder.File("good.txt")));
        form.StartClick();
        QTRY_VERIFY_WITH_TIMEOUT((form.MyTimerTimer(), Shown(form.lbNumOfGoodProxies) == 6), 10000);
        QVERIFY(HasTemporaryFile(folder));

        // A second close while the first waits is ignored.
        bool waitingSeen = false;
        bool secondAccepted = true;
        bool stillWaiting = false;
        QTimer::singleShot(1, &form, [&] {
            waitingSeen = form.WaitingForRunEnd();
            form.close();
            QCloseEvent second;
            QApplication::sendEvent(&form, &second);
            secondAccepted = second.isAccepted();
            stillWaiting = form.WaitingForRunEnd() && form.isVisible();
        });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(form.close());
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(waitingSeen);
        QVERIFY(!secondAccepted);
        QVERIFY(stillWaiting);
        QVERIFY(!form.isVisible());
        QVERIFY(!gMainThread);
        QCOMPARE(Lines(folder.File("good.txt")).size(), std::size_t{6});
        QVERIFY(!HasTemporaryFile(folder));
    }

    void ClosingAfterTheInternalErrorDoesNotHang()
    {
        TempDir folder;
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        // The run's message cannot be shown: the controller ends in its catch-all, which shows
        // its own message and leaves the window running.
        int shown = 0;
        fixture.Services.OnMessage = [&](const QString&) {
            if (++shown == 1)
                throw std::runtime_error("no message box");
        };
        AddSource(form, folder.File("missing.txt"));
        form.edFileDest->setText(Q(folder.File("good.txt")));
        form.StartClick();
        QTRY_VERIFY_WITH_TIMEOUT(gMainThread->Ended(), 10000);
        QCOMPARE(fixture.Services.Messages.size(), 2);
        QCOMPARE(fixture.Services.Messages.back(),
                 QStringLiteral("Internal program error! Please send bug report to author!"));
        QCOMPARE(form.Tag, 1);
        QCOMPARE(form.Start->text(), QStringLiteral("Stop"));

        form.StartClick(); // only the running branch
        QCOMPARE(fixture.Services.Messages.back(), QStringLiteral("Checking proxy is terminated"));
        QCOMPARE(form.Tag, 1);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(form.close());
        QVERIFY(clock.elapsed() < 2000);
        QVERIFY(!gMainThread);
    }

    // A source that never answers (a named pipe nobody writes): the timer skips its ticks instead
    // of waiting for the run's lock, Stop shows its message and ends the run, closing ends it
    // within 2 s; the destination keeps its previous contents and no temporary file stays.
    void SourceThatNeverAnswers_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("Stop") << false;
        QTest::newRow("close") << true;
    }

    void SourceThatNeverAnswers()
    {
        QFETCH(bool, close);
        TempDir folder;
        WindowFixture fixture;
        TMainForm& form = fixture.Show();
        const std::filesystem::path pipe = folder.File("stalled list.txt");
        QCOMPARE(::mkfifo(pipe.c_str(), 0600), 0);
        const std::filesystem::path destination = folder.Write("good.txt", "10.9.9.9:80@HTTP\r\n");
        AddSource(form, pipe);
        form.edFileDest->setText(Q(destination));
        form.StartClick();
        QCOMPARE(form.Tag, 1);
        QTRY_VERIFY_WITH_TIMEOUT(HasTemporaryFile(folder), 5000);
        QTest::qWait(200);

        QElapsedTimer clock;
        clock.start();
        for (int tick = 0; tick < 5; ++tick)
            form.MyTimerTimer();
        QVERIFY2(clock.elapsed() < 200, "a timer tick waited for the run");
        QCOMPARE(form.Tag, 1);

        clock.restart();
        if (close)
        {
            QVERIFY(form.close());
            QVERIFY(!gMainThread);
        }
        else
        {
            form.StartClick();
            QCOMPARE(fixture.Services.Messages, QStringList{"Checking proxy is terminated"});
            QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 2000);
            QCOMPARE(fixture.Services.Messages.size(), 1);
        }
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(ReadFileBytes(destination), std::string("10.9.9.9:80@HTTP\r\n"));
        QVERIFY(!HasTemporaryFile(folder));
    }

    // Unusual destinations end the run at once with a message, and the window stays usable.
    void DestinationsThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("pipe without reader") << "pipe" << "Can't open destination file for writing!";
        QTest::newRow("missing folder") << "missing" << "Can't create temporary file!";
        QTest::newRow("read-only folder") << "read-only" << "Can't create temporary file!";
        QTest::newRow("name of 300 letters") << "long" << "Can't open destination file for writing!";
    }

    void DestinationsThatCannotBeWritten()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        if (kind == QLatin1String("read-only") && ::geteuid() == 0)
            QSKIP("the administrator writes into read-only folders");
        TempDir folder;
        WindowFixture fixture;
        MarkGood(fixture.Service, 0, 3);
        TMainForm& form = fixture.Show();
        AddSource(form, WriteSources(folder, "list.txt", 0, 3));
        std::filesystem::path destination = folder.File("out.txt");
        if (kind == QLatin1String("pipe"))
            QCOMPARE(::mkfifo(destination.c_str(), 0600), 0);
        else if (kind == QLatin1String("missing"))
            destination = folder.File("no such folder") / "out.txt";
        else if (kind == QLatin1String("long"))
            destination = folder.File(std::string(296, 'x') + ".txt");
        else
        {
            std::filesystem::create_directory(folder.File("locked"));
            destination = folder.File("locked") / "out.txt";
            std::filesystem::permissions(folder.File("locked"), std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_exec);
        }
        form.edFileDest->setText(Q(destination));
        QElapsedTimer clock;
        clock.start();
        form.StartClick();
        QTRY_COMPARE_WITH_TIMEOUT(form.Tag, 0, 5000);
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(fixture.Services.Messages, QStringList{message});
        QVERIFY(!HasTemporaryFile(folder));
        if (kind == QLatin1String("read-only"))
            std::filesystem::permissions(folder.File("locked"), std::filesystem::perms::owner_all);
    }
};

TOLLMARSH_UI_TEST(RunTest);

#include "RunTest.moc"
