#include "ui/SingleInstance.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

using tollmarsh::MTWindowFinder;
using tollmarsh::TSingleInstance;

namespace
{

constexpr std::uint64_t kOwnHandle = 11;
constexpr std::uint64_t kCompanionHandle = 22;

// A marker name no other test, run or user of this machine uses.
QString UniqueMarker()
{
    static int counter = 0;
    return QStringLiteral("TollmarshTest-%1-%2").arg(::getpid()).arg(++counter);
}

bool MarkerIsFree(const QString& name)
{
    QLocalServer probe;
    probe.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    return probe.listen(name);
}

bool MarkerListed(const QString& name)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    return table.open(QIODevice::ReadOnly) && table.readAll().contains(" @" + name.toUtf8() + "\n");
}

// The display as the tests want it: which titles have a window, and what was asked of it.
class MTFakeFinder final : public MTWindowFinder
{
public:
    MTFakeFinder(bool ownWindow, bool companionWindow, QString marker)
        : OwnWindow(ownWindow), CompanionWindow(companionWindow), Marker(std::move(marker))
    {}

    std::uint64_t FindWindow(const std::string& title) override
    {
        Lookups.push_back(title);
        MarkerFreeAtLookup.push_back(MarkerIsFree(Marker));
        if (title == "Tollmarsh" && OwnWindow)
            return kOwnHandle;
        if (title == "Wyndcrest" && CompanionWindow)
            return kCompanionHandle;
        return 0;
    }

    void BringToFront(std::uint64_t window) override { BroughtToFront.push_back(window); }

    bool OwnWindow;
    bool CompanionWindow;
    QString Marker;
    std::vector<std::string> Lookups;
    std::vector<bool> MarkerFreeAtLookup;
    std::vector<std::uint64_t> BroughtToFront;
};

// The helper program, one process per copy.
class MTHelper
{
public:
    explicit MTHelper(const QStringList& arguments)
    {
        Process.setProgram(QStringLiteral(TOLLMARSH_INSTANCE_HELPER));
        Process.setArguments(arguments);
        Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Process.start();
    }
    ~MTHelper()
    {
        if (Process.state() != QProcess::NotRunning)
        {
            Process.kill();
            Process.waitForFinished(5000);
        }
    }

    // Waits for the line `expected`; false when the process said something else or ended.
    bool WaitForLine(const QByteArray& expected, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!Process.canReadLine())
        {
            if (deadline.hasExpired() ||
                !Process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                return false;
        }
        return Process.readLine().trimmed() == expected;
    }

    // Closes its input, which ends it, and returns its exit code (-1 when it did not end well).
    int End()
    {
        Process.closeWriteChannel();
        return Finish();
    }

    int Finish(int timeoutMs = 10000)
    {
        if (!Process.waitForFinished(timeoutMs) || Process.exitStatus() != QProcess::NormalExit)
            return -1;
        return Process.exitCode();
    }

    QProcess Process;
};

// Raw X windows, as another program would make them, on the test's own connection.
class MTX11Windows
{
public:
    MTX11Windows() : Connection(xcb_connect(nullptr, nullptr))
    {
        Root = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data->root;
        NetWmName = Atom("_NET_WM_NAME");
        Utf8String = Atom("UTF8_STRING");
    }
    ~MTX11Windows()
    {
        for (const xcb_window_t window : Created)
            xcb_destroy_window(Connection, window);
        xcb_flush(Connection);
        xcb_disconnect(Connection);
    }

    xcb_window_t Create(xcb_window_t parent, std::int16_t x, std::int16_t y)
    {
        const xcb_window_t window = xcb_generate_id(Connection);
        xcb_create_window(Connection, XCB_COPY_FROM_PARENT, window, parent, x, y, 100, 80, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        Created.insert(Created.begin(), window);
        return window;
    }

    void SetName(xcb_window_t window, bool ewmh, const std::string& name)
    {
        xcb_change_property(Connection, XCB_PROP_MODE_REPLACE, window,
                            ewmh ? NetWmName : xcb_atom_t{XCB_ATOM_WM_NAME},
                            ewmh ? Utf8String : xcb_atom_t{XCB_ATOM_STRING}, 8,
                            static_cast<std::uint32_t>(name.size()), name.data());
    }

    void Map(xcb_window_t window) { xcb_map_window(Connection, window); }

    // Waits until the server has handled everything sent so far.
    void Sync()
    {
        std::free(xcb_get_input_focus_reply(Connection, xcb_get_input_focus(Connection), nullptr));
    }

    // The position of `window` among the root's children, bottom first; -1 when not one.
    int StackingPosition(xcb_window_t window)
    {
        xcb_query_tree_reply_t* reply =
            xcb_query_tree_reply(Connection, xcb_query_tree(Connection, Root), nullptr);
        int position = -1;
        if (reply)
        {
            const xcb_window_t* children = xcb_query_tree_children(reply);
            for (int i = 0; i < xcb_query_tree_children_length(reply); ++i)
                if (children[i] == window)
                    position = i;
        }
        std::free(reply);
        return position;
    }

    xcb_window_t Root;

private:
    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            Connection, xcb_intern_atom(Connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    xcb_connection_t* Connection;
    xcb_atom_t NetWmName;
    xcb_atom_t Utf8String;
    std::vector<xcb_window_t> Created;
};

bool OnX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultMarkerCarriesUserId()
    {
        QCOMPARE(tollmarsh::DefaultInstanceMarker(), QStringLiteral("Tollmarsh%1").arg(::getuid()));
    }

    void startDecision_data()
    {
        QTest::addColumn<bool>("ownWindow");
        QTest::addColumn<bool>("companionWindow");
        QTest::addColumn<bool>("markerTaken");
        QTest::addColumn<bool>("mayRun");
        QTest::addColumn<quint64>("broughtToFront");
        QTest::addColumn<bool>("runningCopyAsked");

        QTest::newRow("nothing") << false << false << false << true << quint64(0) << false;
        QTest::newRow("own window") << true << false << false << false << quint64(kOwnHandle) << false;
        QTest::newRow("companion window")
            << false << true << false << false << quint64(kCompanionHandle) << false;
        QTest::newRow("both windows: own first")
            << true << true << false << false << quint64(kOwnHandle) << false;
        QTest::newRow("marker taken only") << false << false << true << false << quint64(0) << true;
        QTest::newRow("own window, marker taken")
            << true << false << true << false << quint64(kOwnHandle) << false;
        QTest::newRow("companion, marker taken")
            << false << true << true << false << quint64(kCompanionHandle) << false;
    }

    void startDecision()
    {
        QFETCH(bool, ownWindow);
        QFETCH(bool, companionWindow);
        QFETCH(bool, markerTaken);
        QFETCH(bool, mayRun);
        QFETCH(quint64, broughtToFront);
        QFETCH(bool, runningCopyAsked);

        const QString marker = UniqueMarker();
        TSingleInstance running(std::make_unique<MTFakeFinder>(false, false, marker), marker);
        QSignalSpy asked(&running, &TSingleInstance::RaiseRequested);
        if (markerTaken)
            QVERIFY(running.Acquire());

        auto finder = std::make_unique<MTFakeFinder>(ownWindow, companionWindow, marker);
        MTFakeFinder& display = *finder;
        {
            TSingleInstance instance(std::move(finder), marker);
            QCOMPARE(instance.Acquire(), mayRun);

            // Both look-ups, in this order, before the marker is made.
            QCOMPARE(display.Lookups, (std::vector<std::string>{"Tollmarsh", "Wyndcrest"}));
            if (!markerTaken)
                QCOMPARE(display.MarkerFreeAtLookup, (std::vector<bool>{true, true}));
            QCOMPARE(display.BroughtToFront, broughtToFront ? std::vector<std::uint64_t>{broughtToFront}
                                                            : std::vector<std::uint64_t>{});
            // A refused copy does not keep the marker; a running one holds it while it lives.
            QCOMPARE(MarkerIsFree(marker), !mayRun && !markerTaken);
        }
        if (runningCopyAsked)
            QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 5000);
        else
        {
            QTest::qWait(100);
            QCOMPARE(asked.count(), 0);
        }
        if (!markerTaken)
            QVERIFY(MarkerIsFree(marker));
    }

    // Only the exact request of the same user raises; talkers and silent connections are dropped.
    void onlyTheRequestRaises_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("raises");
        QTest::newRow("request") << QByteArray("raise") << 1;
        QTest::newRow("other word") << QByteArray("rains") << 0;
        QTest::newRow("request with more") << QByteArray("raise and then some more bytes") << 0;
        QTest::newRow("nothing") << QByteArray() << 0;
        QTest::newRow("long talk") << QByteArray(1 << 20, 'x') << 0;
    }

    void onlyTheRequestRaises()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, raises);

        const QString marker = UniqueMarker();
        TSingleInstance running(std::make_unique<MTFakeFinder>(false, false, marker), marker);
        QVERIFY(running.Acquire());
        QSignalSpy asked(&running, &TSingleInstance::RaiseRequested);

        QLocalSocket talker;
        talker.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        talker.connectToServer(marker);
        QVERIFY(talker.waitForConnected(2000));
        if (!sent.isEmpty())
            talker.write(sent);
        // The running copy drops the connection: at once when the bytes cannot be a request, after
        // a short wait when nothing comes.
        QTRY_COMPARE_WITH_TIMEOUT(talker.state(), QLocalSocket::UnconnectedState, 5000);
        QCOMPARE(asked.count(), raises);

        // It still answers the next copy.
        QVERIFY(!TSingleInstance(std::make_unique<MTFakeFinder>(false, false, marker), marker).Acquire());
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), raises + 1, 5000);
    }

    // Two real copies: the second is refused with exit code 1 and the first is asked to raise.
    void secondCopyIsRefused()
    {
        const QString marker = UniqueMarker();
        MTHelper first({marker});
        QVERIFY(first.WaitForLine("acquired"));

        MTHelper second({marker});
        QCOMPARE(second.Finish(), 1);
        QVERIFY(second.Process.readAllStandardOutput().isEmpty());
        QVERIFY(first.WaitForLine("raise"));

        QCOMPARE(first.End(), 0);
    }

    // The marker goes with the process that held it, also when it was killed.
    void markerGoesWithTheProcess_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("normal end") << false;
        QTest::newRow("killed") << true;
    }

    void markerGoesWithTheProcess()
    {
        QFETCH(bool, killed);
        const QString marker = UniqueMarker();
        {
            MTHelper first({marker});
            QVERIFY(first.WaitForLine("acquired"));
            QVERIFY(MarkerListed(marker));
            if (killed)
            {
                first.Process.kill();
                QVERIFY(first.Process.waitForFinished(5000));
            }
            else
                QCOMPARE(first.End(), 0);
        }
        QVERIFY(!MarkerListed(marker));

        MTHelper next({marker});
        QVERIFY(next.WaitForLine("acquired"));
        QCOMPARE(next.End(), 0);
    }

    // Under X: windows of other programs, found by their exact title, refuse the start and are
    // brought above the others.
    void x11Titles_data()
    {
        QTest::addColumn<QByteArray>("ewmhName");
        QTest::addColumn<QByteArray>("icccmName");
        QTest::addColumn<bool>("inFrame");
        QTest::addColumn<bool>("hiddenTwin");
        QTest::addColumn<bool>("refused");

        QTest::newRow("Tollmarsh") << QByteArray("Tollmarsh") << QByteArray("Tollmarsh") << false << false
                                   << true;
        QTest::newRow("Wyndcrest, old-style name only")
            << QByteArray() << QByteArray("Wyndcrest") << false << false << true;
        QTest::newRow("Tollmarsh in a window manager's frame")
            << QByteArray("Tollmarsh") << QByteArray() << true << false << true;
        // Toolkits keep hidden windows under the program's title: the shown one is raised.
        QTest::newRow("Tollmarsh under a hidden namesake")
            << QByteArray("Tollmarsh") << QByteArray() << false << true << true;
        QTest::newRow("other letter case")
            << QByteArray("tollmarsh") << QByteArray("tollmarsh") << false << false << false;
        QTest::newRow("longer title")
            << QByteArray("Tollmarsh - list.txt") << QByteArray() << false << false << false;
        QTest::newRow("shorter title") << QByteArray("Wyndcres") << QByteArray() << false << false << false;
        QTest::newRow("shown name wins")
            << QByteArray("Editor") << QByteArray("Tollmarsh") << false << false << false;
    }

    void x11Titles()
    {
        if (!OnX11())
            QSKIP("needs an X server (run under Xvfb)");
        QFETCH(QByteArray, ewmhName);
        QFETCH(QByteArray, icccmName);
        QFETCH(bool, inFrame);
        QFETCH(bool, hiddenTwin);
        QFETCH(bool, refused);

        MTX11Windows x;
        const xcb_window_t topLevel = x.Create(x.Root, 10, 10);
        const xcb_window_t titled = inFrame ? x.Create(topLevel, 0, 0) : topLevel;
        if (!ewmhName.isEmpty())
            x.SetName(titled, true, ewmhName.toStdString());
        if (!icccmName.isEmpty())
            x.SetName(titled, false, icccmName.toStdString());
        x.Map(titled);
        x.Map(topLevel);
        if (hiddenTwin)
            x.SetName(x.Create(x.Root, 0, 0), true, ewmhName.toStdString());
        const xcb_window_t cover = x.Create(x.Root, 20, 20);
        x.Map(cover);
        x.Sync();
        QVERIFY(x.StackingPosition(topLevel) < x.StackingPosition(cover));

        TSingleInstance instance(nullptr, UniqueMarker());
        QCOMPARE(instance.Acquire(), !refused);
        x.Sync();
        QCOMPARE(x.StackingPosition(topLevel) > x.StackingPosition(cover), refused);
    }

    // Under X: the program's own windows, shown or the toolkit's hidden ones, never count.
    void x11OwnWindowsDoNotCount()
    {
        if (!OnX11())
            QSKIP("needs an X server (run under Xvfb)");
        QWidget own;
        own.setWindowTitle(QStringLiteral("Tollmarsh"));
        own.show();
        QVERIFY(QTest::qWaitForWindowExposed(&own));
        TSingleInstance instance(nullptr, UniqueMarker());
        QVERIFY(instance.Acquire());
    }

    // Under X: a window titled "Tollmarsh" of another process refuses a new copy.
    void x11WindowOfAnotherProcess()
    {
        if (!OnX11())
            QSKIP("needs an X server (run under Xvfb)");
        MTHelper holder({QStringLiteral("--window"), QStringLiteral("Tollmarsh")});
        QVERIFY(holder.WaitForLine("shown"));

        MTHelper copy({UniqueMarker()});
        QCOMPARE(copy.Finish(), 1);
        QVERIFY(copy.Process.readAllStandardOutput().isEmpty());

        QCOMPARE(holder.End(), 0);
        MTHelper after({UniqueMarker()});
        QVERIFY(after.WaitForLine("acquired"));
        QCOMPARE(after.End(), 0);
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
