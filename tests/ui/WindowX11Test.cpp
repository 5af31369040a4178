// The tollmarsh program as a user meets it, on an X server without a window manager (Xvfb):
// started against a loopback mirror, its window found by title and measured, every page and a
// running check photographed with ImageMagick's import, a whole run made with mouse and
// keyboard through xdotool (the X test extension: the pointer's window gets the keys, as X
// gives the focus to the window under the pointer when no window manager runs), and the window
// closed as a window manager would.
// The pictures go to $TOLLMARSH_SCREENSHOTS, else to "screenshots" in the working folder.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include "support/FakeCheckingService.h"
#include "support/TempDir.h"

using tollmarsh::test::FakeAnswer;
using tollmarsh::test::FakeCheckingService;
using tollmarsh::test::TempDir;
namespace fakeflags = tollmarsh::test::fakeflags;

namespace
{

// Where things are in the window (client coordinates). The window's own children are placed
// exactly; the page control's tabs and page area follow from the window's fixed fonts and style.
struct MTSpot
{
    int X;
    int Y;
};
constexpr MTSpot kMainTab{24, 38};
constexpr MTSpot kOptionsTab{78, 38};
constexpr MTSpot kAboutTab{133, 38};
constexpr MTSpot kNewsTab{185, 38};
// The page area's origin inside the window.
constexpr int kPageX = 1;
constexpr int kPageY = 48;
constexpr MTSpot kSourceEdit{kPageX + 8 + 150, kPageY + 24 + 10};
constexpr MTSpot kAddFileButton{kPageX + 330 + 28, kPageY + 24 + 10};
constexpr MTSpot kDestinationEdit{kPageX + 12 + 150, kPageY + 168 + 10};
constexpr MTSpot kRunButton{176 + 32, 282 + 16};

constexpr int kProxies = 60;

// The X server as the test sees it, on its own connection.
class MTDisplay
{
public:
    MTDisplay() : Connection(xcb_connect(nullptr, nullptr))
    {
        Root = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data->root;
        NetWmName = Atom("_NET_WM_NAME");
        WmProtocols = Atom("WM_PROTOCOLS");
        WmDeleteWindow = Atom("WM_DELETE_WINDOW");
    }
    ~MTDisplay() { xcb_disconnect(Connection); }
    MTDisplay(const MTDisplay&) = delete;
    MTDisplay& operator=(const MTDisplay&) = delete;

    // A shown top-level window titled exactly `title`, or none.
    xcb_window_t FindShown(const std::string& title)
    {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(Connection, xcb_query_tree(Connection, Root), nullptr);
        xcb_window_t found = XCB_WINDOW_NONE;
        if (tree)
        {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i)
                if (Title(children[i]) == title && Shown(children[i]))
                    found = children[i];
        }
        std::free(tree);
        return found;
    }

    // Every shown top-level window titled exactly `title`.
    std::vector<xcb_window_t> AllShown(const std::string& title)
    {
        std::vector<xcb_window_t> found;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(Connection, xcb_query_tree(Connection, Root), nullptr);
        if (tree)
        {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
                if (Title(children[i]) == title && Shown(children[i]))
                    found.push_back(children[i]);
        }
        std::free(tree);
        return found;
    }

    // The window's client area on the screen.
    QRect Geometry(xcb_window_t window)
    {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(Connection, xcb_get_geometry(Connection, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            Connection, xcb_translate_coordinates(Connection, window, Root, 0, 0), nullptr);
        QRect rect;
        if (geometry && origin)
            rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        std::free(geometry);
        std::free(origin);
        return rect;
    }

    // Asks the window to close, as a window manager's close button does.
    void Close(xcb_window_t window)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = WmProtocols;
        message.data.data32[0] = WmDeleteWindow;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(Connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(Connection);
    }

private:
    std::string Title(xcb_window_t window)
    {
        for (const xcb_atom_t property : {NetWmName, xcb_atom_t{XCB_ATOM_WM_NAME}})
        {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                Connection,
                xcb_get_property(Connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
            std::string title;
            if (reply && reply->format == 8)
                title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                             static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
            if (!title.empty())
                return title;
        }
        return {};
    }

    bool Shown(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            Connection, xcb_get_window_attributes(Connection, window), nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return shown;
    }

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
    xcb_window_t Root;
    xcb_atom_t NetWmName;
    xcb_atom_t WmProtocols;
    xcb_atom_t WmDeleteWindow;
};

// Runs a tool to its end; false (with its output in the test log) when it failed.
bool Run(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    const bool ended = tool.waitForFinished(30000);
    if (!ended || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
    {
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(arguments.join(QLatin1Char(' '))),
                 tool.readAll().constData());
        return false;
    }
    return true;
}

// An object on the accessibility bus: the connection that serves it and its path.
struct MTAtSpiRef
{
    QString Service;
    QDBusObjectPath Path;
};

QDBusArgument& operator<<(QDBusArgument& argument, const MTAtSpiRef& ref)
{
    argument.beginStructure();
    argument << ref.Service << ref.Path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, MTAtSpiRef& ref)
{
    argument.beginStructure();
    argument >> ref.Service >> ref.Path;
    argument.endStructure();
    return argument;
}

struct MTAtSpiNode
{
    QString Role;
    QString Name;
    int Actions = 0;
};

// A screen reader's view of the programs on the accessibility bus.
class MTAtSpi
{
public:
    explicit MTAtSpi(const QString& address)
        : Bus(QDBusConnection::connectToBus(address, QStringLiteral("atspi")))
    {
    }
    ~MTAtSpi() { QDBusConnection::disconnectFromBus(QStringLiteral("atspi")); }
    MTAtSpi(const MTAtSpi&) = delete;
    MTAtSpi& operator=(const MTAtSpi&) = delete;

    /// Every object of the program with process id `pid`, in tree order (at most 2000).
    QList<MTAtSpiNode> Tree(qint64 pid) const
    {
        QList<MTAtSpiNode> nodes;
        for (const MTAtSpiRef& app : Children({QStringLiteral("org.a11y.atspi.Registry"),
                                               QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))}))
        {
            const QDBusReply<uint> owner = Bus.interface()->servicePid(app.Service);
            if (!owner.isValid() || owner.value() != pid)
                continue;
            QList<MTAtSpiRef> pending{app};
            while (!pending.isEmpty() && nodes.size() < 2000)
            {
                const MTAtSpiRef ref = pending.takeFirst();
                MTAtSpiNode node;
                node.Role = Call<QString>(ref, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRoleName"));
                node.Name = Property(ref, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")).toString();
                node.Actions = Property(ref, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("NActions")).toInt();
                nodes << node;
                pending << Children(ref);
            }
        }
        return nodes;
    }

    QDBusConnection Bus;

private:
    QList<MTAtSpiRef> Children(const MTAtSpiRef& ref) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(ref.Service, ref.Path.path(),
                                                           QStringLiteral("org.a11y.atspi.Accessible"),
                                                           QStringLiteral("GetChildren"));
        const QDBusMessage reply = Bus.call(call, QDBus::Block, 5000);
        QList<MTAtSpiRef> children;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            reply.arguments().front().value<QDBusArgument>() >> children;
        return children;
    }

    template <class T> T Call(const MTAtSpiRef& ref, const QString& interface, const QString& method) const
    {
        const QDBusMessage reply = Bus.call(QDBusMessage::createMethodCall(ref.Service, ref.Path.path(), interface, method),
                                            QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                   ? reply.arguments().front().value<T>()
                   : T();
    }

    QVariant Property(const MTAtSpiRef& ref, const QString& interface, const QString& name) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(ref.Service, ref.Path.path(),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call << interface << name;
        const QDBusMessage reply = Bus.call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().front().value<QDBusVariant>().variant();
    }
};

QString ScreenshotFolder()
{
    const QString chosen = qEnvironmentVariable("TOLLMARSH_SCREENSHOTS");
    return QDir(chosen.isEmpty() ? QStringLiteral("screenshots") : chosen).absolutePath();
}

} // namespace

Q_DECLARE_METATYPE(MTAtSpiRef)

class WindowX11Test : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server (run under Xvfb)");
        for (const char* tool : {"xdotool", "import"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
        QVERIFY(QFileInfo(QStringLiteral("/usr/bin/convert")).isExecutable());
        QVERIFY(QDir().mkpath(ScreenshotFolder()));
    }

    void wholeSession()
    {
        TempDir folder;
        std::string proxies;
        for (int i = 1; i <= kProxies; ++i)
            proxies += "10.0.0." + std::to_string(i) + ":1080\r\n";
        const std::filesystem::path source = folder.Write("proxies.txt", proxies);

        // Every other proxy is a good SOCKS5 one; each answer takes a while, so that the run
        // lasts long enough to be seen.
        FakeCheckingService service;
        service.SetConfiguration(service.DefaultConfiguration(
            {{"News", "about:<h2 align=\"center\">Tollmarsh news</h2><p>The checking service is up.</p>"}}));
        service.SetDefaultAnswer(
            {0, true, tollmarsh::test::MarkerCase::AsWritten, std::chrono::milliseconds(150)});
        for (int i = 2; i <= kProxies; i += 2)
            service.SetAnswer("10.0.0." + std::to_string(i) + ":1080",
                              {fakeflags::Socks5, true, tollmarsh::test::MarkerCase::AsWritten,
                               std::chrono::milliseconds(150)});

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOLLMARSH_MIRRORS"), QString::fromStdString(service.MirrorUrl()));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdString(folder.Path().string()));
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(TOLLMARSH_PROGRAM), {});
        QVERIFY(program.waitForStarted());

        MTDisplay display;
        xcb_window_t window = XCB_WINDOW_NONE;
        QTRY_VERIFY_WITH_TIMEOUT((window = display.FindShown("Tollmarsh")) != XCB_WINDOW_NONE, 30000);
        QCOMPARE(display.Geometry(window), QRect(213, 114, 411, 349));
        // The configuration is loaded once the window is there: its splash is gone.
        QCOMPARE(display.FindShown("Checking configuration..."), xcb_window_t{XCB_WINDOW_NONE});
        QVERIFY(service.MirrorCount() >= 1);

        const QString windowId = QString::number(window);
        const QString shots = ScreenshotFolder();
        const auto click = [&](MTSpot spot) {
            return Run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"),
                                                   windowId, QString::number(spot.X), QString::number(spot.Y),
                                                   QStringLiteral("click"), QStringLiteral("1")});
        };
        const auto shoot = [&](const QString& name) {
            QTest::qWait(400);
            const QString file = shots + QLatin1Char('/') + name + QStringLiteral(".png");
            return Run(QStringLiteral("import"), {QStringLiteral("-window"), windowId, file}) ? file
                                                                                              : QString();
        };

        // Each page in turn; the News page is in front first, as the configuration has news.
        QList<QImage> pages;
        for (const auto& [tab, name] : {std::pair{kNewsTab, "news"}, std::pair{kMainTab, "main"},
                                        std::pair{kOptionsTab, "options"}, std::pair{kAboutTab, "about"}})
        {
            QVERIFY(click(tab));
            const QString file = shoot(QString::fromLatin1(name));
            QVERIFY(!file.isEmpty());
            const QImage image(file);
            QCOMPARE(image.size(), QSize(411, 349));
            for (const QImage& other : pages)
                QVERIFY2(other != image, name);
            pages.append(image);
        }
        // The four pages side by side, for a quick look at them all.
        QVERIFY(Run(QStringLiteral("/usr/bin/convert"),
                    {shots + QStringLiteral("/main.png"), shots + QStringLiteral("/options.png"),
                     shots + QStringLiteral("/about.png"), shots + QStringLiteral("/news.png"),
                     QStringLiteral("+append"), shots + QStringLiteral("/pages.png")}));
        QCOMPARE(QImage(shots + QStringLiteral("/pages.png")).size(), QSize(4 * 411, 349));

        // A run as a user makes it: the source by name, the destination's folder filled in by
        // "Add File", a file name typed after it, then Run.
        QVERIFY(click(kMainTab));
        QVERIFY(click(kSourceEdit));
        QVERIFY(Run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("proxies.txt")}));
        QVERIFY(click(kAddFileButton));
        QVERIFY(click(kDestinationEdit));
        QVERIFY(Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("End")}));
        QVERIFY(Run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("good.txt")}));
        QVERIFY(click(kRunButton));
        // Mid-run, once the counters have been shown at least once.
        QTRY_VERIFY_WITH_TIMEOUT(service.CheckCount() >= kProxies / 3, 20000);
        QTest::qWait(1100);
        QVERIFY(!shoot(QStringLiteral("running")).isEmpty());

        // The destination is written when the run ends.
        const std::filesystem::path destination = folder.File("good.txt");
        const auto writtenLines = [&] {
            return std::filesystem::exists(destination)
                       ? QString::fromStdString(tollmarsh::test::ReadFileBytes(destination))
                             .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)
                       : QStringList();
        };
        QTRY_COMPARE_WITH_TIMEOUT(writtenLines().size(), kProxies / 2, 60000);
        QStringList written = writtenLines();
        QStringList good;
        for (int i = 2; i <= kProxies; i += 2)
            good.append(QStringLiteral("10.0.0.%1:1080@SOCKS5").arg(i));
        written.sort();
        good.sort();
        QCOMPARE(written, good);
        QCOMPARE(service.CheckCount(), std::size_t(kProxies));
        QVERIFY(!shoot(QStringLiteral("finished")).isEmpty());

        display.Close(window);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // Nothing but the source and the destination is left in the folder.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(folder.Path()),
                               std::filesystem::directory_iterator()),
                 std::ptrdiff_t(2));
    }

    // A source that never answers (a named pipe nobody writes): the window keeps working, Stop
    // shows its message and ends the run, and closing the window during such a run ends the
    // program within 2 s; the destination keeps its contents and no temporary file is left.
    void blockedSource()
    {
        TempDir folder;
        const std::filesystem::path pipe = folder.File("stalled list.txt");
        QCOMPARE(::mkfifo(pipe.c_str(), 0600), 0);
        const std::string previous = "10.9.9.9:80@HTTP\r\n";
        const std::filesystem::path destination = folder.Write("good.txt", previous);
        const auto leftOver = [&] {
            for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
                if (entry.path().filename().string().rfind("~prx", 0) == 0)
                    return true;
            return false;
        };

        FakeCheckingService service;
        service.SetConfiguration(service.DefaultConfiguration());
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOLLMARSH_MIRRORS"), QString::fromStdString(service.MirrorUrl()));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdString(folder.Path().string()));
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(TOLLMARSH_PROGRAM), {});
        QVERIFY(program.waitForStarted());

        MTDisplay display;
        xcb_window_t window = XCB_WINDOW_NONE;
        QTRY_VERIFY_WITH_TIMEOUT((window = display.FindShown("Tollmarsh")) != XCB_WINDOW_NONE, 30000);
        const QString windowId = QString::number(window);
        const auto click = [&](MTSpot spot) {
            return Run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"),
                                                   windowId, QString::number(spot.X), QString::number(spot.Y),
                                                   QStringLiteral("click"), QStringLiteral("1")});
        };
        const auto shoot = [&] {
            QTest::qWait(300);
            const QString file = QString::fromStdString(folder.File("shot.png").string());
            const bool taken = Run(QStringLiteral("import"), {QStringLiteral("-window"), windowId, file});
            QImage image = taken ? QImage(file) : QImage();
            QFile::remove(file);
            return image;
        };
        const auto startRun = [&] {
            return click(kMainTab) && click(kSourceEdit) &&
                   Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+a")}) &&
                   Run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("stalled list.txt")}) &&
                   click(kAddFileButton) && click(kDestinationEdit) &&
                   Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+a")}) &&
                   Run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("good.txt")}) &&
                   click(kRunButton);
        };

        QVERIFY(startRun());
        QTRY_VERIFY_WITH_TIMEOUT(leftOver(), 10000);
        QTest::qWait(1500);
        // Still drawing and taking clicks while the run waits for its source.
        const QImage mainPage = shoot();
        QVERIFY(click(kOptionsTab));
        const QImage optionsPage = shoot();
        QVERIFY(!mainPage.isNull() && !optionsPage.isNull());
        QVERIFY(mainPage != optionsPage);

        // Stop: the message first; closing it ends the run.
        QVERIFY(click(kRunButton));
        std::vector<xcb_window_t> shown;
        QTRY_VERIFY_WITH_TIMEOUT((shown = display.AllShown("Tollmarsh")).size() == 2, 10000);
        const xcb_window_t box = shown[0] == window ? shown[1] : shown[0];
        display.Close(box);
        QTRY_VERIFY_WITH_TIMEOUT(!leftOver(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(display.AllShown("Tollmarsh").size(), std::size_t{1}, 2000);
        QCOMPARE(tollmarsh::test::ReadFileBytes(destination), previous);

        // Again, and this time the window is closed during the run.
        QVERIFY(startRun());
        QTRY_VERIFY_WITH_TIMEOUT(leftOver(), 10000);
        QTest::qWait(500);
        QElapsedTimer clock;
        clock.start();
        display.Close(window);
        QVERIFY(program.waitForFinished(5000));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(!leftOver());
        QCOMPARE(tollmarsh::test::ReadFileBytes(destination), previous);
    }

    // What a screen reader gets through AT-SPI (the desktop's accessibility bus; CTest runs this
    // under a private session bus of its own): the counters read with their captions, the web
    // addresses as links with an action, and nothing of the hidden thread count or the "No news"
    // label under the news view; the pages turned with Ctrl+Tab, as a keyboard user does.
    void screenReaderThroughAtSpi()
    {
        if (qEnvironmentVariableIsEmpty("TOLLMARSH_TEST_PRIVATE_BUS"))
            QSKIP("needs a private session bus (ctest runs this under dbus-run-session)");
        qDBusRegisterMetaType<MTAtSpiRef>();
        qDBusRegisterMetaType<QList<MTAtSpiRef>>();
        const QDBusReply<QString> address =
            QDBusInterface(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
                           QDBusConnection::sessionBus())
                .call(QStringLiteral("GetAddress"));
        QVERIFY2(address.isValid(), qPrintable(address.error().message()));
        const MTAtSpi atspi(address.value());
        QVERIFY(atspi.Bus.isConnected());

        FakeCheckingService service;
        service.SetConfiguration(service.DefaultConfiguration());
        TempDir folder;
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOLLMARSH_MIRRORS"), QString::fromStdString(service.MirrorUrl()));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdString(folder.Path().string()));
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(TOLLMARSH_PROGRAM), {});
        QVERIFY(program.waitForStarted());
        MTDisplay display;
        xcb_window_t window = XCB_WINDOW_NONE;
        QTRY_VERIFY_WITH_TIMEOUT((window = display.FindShown("Tollmarsh")) != XCB_WINDOW_NONE, 30000);
        const QString windowId = QString::number(window);
        // The keys go to the window under the pointer, once a click on its status bar made it active.
        QVERIFY(Run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId,
                                               QStringLiteral("300"), QStringLiteral("340"), QStringLiteral("click"),
                                               QStringLiteral("1")}));
        const auto nextPage = [] { return Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+Tab")}); };
        const auto has = [](const QList<MTAtSpiNode>& nodes, const QString& role, const QString& name) {
            return std::any_of(nodes.begin(), nodes.end(),
                               [&](const MTAtSpiNode& node) { return node.Role == role && node.Name == name; });
        };

        // Every page's controls are in the tree. The counters are read with their captions, the
        // web addresses are links that can be pressed, and nothing of the hidden thread count or
        // of the "No news" label under the news view is there.
        QList<MTAtSpiNode> nodes;
        QTRY_VERIFY_WITH_TIMEOUT(((nodes = atspi.Tree(program.processId())),
                                  has(nodes, QStringLiteral("label"), QStringLiteral("Good proxies: 0"))),
                                 30000);
        QVERIFY(has(nodes, QStringLiteral("label"), QStringLiteral("Already tested and under testing proxies: 0")));
        QVERIFY(has(nodes, QStringLiteral("label"), QStringLiteral("Build: 06 July 2004")));
        QVERIFY(has(nodes, QStringLiteral("spin box"), QStringLiteral("Timeout (sec)")));
        int links = 0;
        for (const MTAtSpiNode& node : nodes)
        {
            if (node.Role == QLatin1String("link"))
            {
                QVERIFY2(node.Name.startsWith(QLatin1String("http")), qPrintable(node.Name));
                QVERIFY2(node.Actions >= 1, qPrintable(node.Name));
                ++links;
            }
            QVERIFY2(!node.Name.startsWith(QLatin1String("Max.Threads")) && node.Name != QLatin1String("No news"),
                     qPrintable(node.Role + QLatin1Char(' ') + node.Name));
        }
        QCOMPARE(links, 2);

        // The page shown, as the tab list tells it, turns with Ctrl+Tab: About, News, Main.
        const auto shownPage = [&] {
            for (const MTAtSpiNode& node : atspi.Tree(program.processId()))
                if (node.Role == QLatin1String("page tab list"))
                    return node.Name;
            return QString();
        };
        QCOMPARE(shownPage(), QStringLiteral("About"));
        QVERIFY(nextPage());
        QTRY_COMPARE_WITH_TIMEOUT(shownPage(), QStringLiteral("News"), 10000);
        QVERIFY(nextPage());
        QTRY_COMPARE_WITH_TIMEOUT(shownPage(), QStringLiteral("Main"), 10000);

        display.Close(window);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
    }

    // On a HiDPI screen (Qt's scale factor): the window grows by the factor, its texts drawn in a
    // scalable font; each page photographed, the four side by side in pages-<factor>x.png.
    void scaledPages_data()
    {
        QTest::addColumn<double>("factor");
        QTest::newRow("1.5x") << 1.5;
        QTest::newRow("2x") << 2.0;
    }

    void scaledPages()
    {
        QFETCH(double, factor);
        FakeCheckingService service;
        service.SetConfiguration(service.DefaultConfiguration());
        TempDir folder;
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOLLMARSH_MIRRORS"), QString::fromStdString(service.MirrorUrl()));
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(factor));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdString(folder.Path().string()));
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(TOLLMARSH_PROGRAM), {});
        QVERIFY(program.waitForStarted());

        MTDisplay display;
        xcb_window_t window = XCB_WINDOW_NONE;
        QTRY_VERIFY_WITH_TIMEOUT((window = display.FindShown("Tollmarsh")) != XCB_WINDOW_NONE, 30000);
        const QSize size(qRound(411 * factor), qRound(349 * factor));
        QCOMPARE(display.Geometry(window).size(), size);

        const QString windowId = QString::number(window);
        const QString shots = ScreenshotFolder();
        const QString suffix = QStringLiteral("-%1x").arg(factor);
        QStringList files;
        for (const auto& [tab, name] : {std::pair{kMainTab, "main"}, std::pair{kOptionsTab, "options"},
                                        std::pair{kAboutTab, "about"}, std::pair{kNewsTab, "news"}})
        {
            QVERIFY(Run(QStringLiteral("xdotool"),
                        {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId,
                         QString::number(qRound(tab.X * factor)), QString::number(qRound(tab.Y * factor)),
                         QStringLiteral("click"), QStringLiteral("1")}));
            QTest::qWait(400);
            const QString file = shots + QLatin1Char('/') + QString::fromLatin1(name) + suffix + QStringLiteral(".png");
            QVERIFY(Run(QStringLiteral("import"), {QStringLiteral("-window"), windowId, file}));
            QCOMPARE(QImage(file).size(), size);
            files << file;
        }
        const QString pages = shots + QStringLiteral("/pages") + suffix + QStringLiteral(".png");
        QVERIFY(Run(QStringLiteral("/usr/bin/convert"), files + QStringList{QStringLiteral("+append"), pages}));
        for (const QString& file : files)
            QFile::remove(file);
        QCOMPARE(QImage(pages).size(), QSize(4 * size.width(), size.height()));

        display.Close(window);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
    }
};

QTEST_MAIN(WindowX11Test)
#include "WindowX11Test.moc"
