#include "ui/SingleInstance.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

namespace tollmarsh
{

namespace
{

// A request is a handful of bytes; anything longer is not one of ours.
constexpr qsizetype kMaxRequestBytes = 16;
// Connections served at the same time; more are dropped at once.
constexpr int kMaxConnections = 4;
// A connection that has not sent its request by then is dropped.
constexpr int kRequestTimeoutMs = 2000;
// How long a refused copy tries to reach the running one.
constexpr int kAskTimeoutMs = 1000;

const char* const kOwnTitle = "Tollmarsh";
const char* const kCompanionTitle = "Wyndcrest";

// Anybody may connect to a name in the abstract namespace: only the user's own copies may ask.
bool FromSameUser(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::getuid();
}

// The address of `name` in the abstract namespace: a zero byte, then the name's bytes, no
// terminator (the length is part of the address). False when the name is too long for one.
bool AbstractAddress(const QString& name, sockaddr_un& address, socklen_t& length)
{
    const QByteArray bytes = name.toUtf8();
    address = {};
    address.sun_family = AF_UNIX;
    if (bytes.isEmpty() || static_cast<std::size_t>(bytes.size()) + 1 > sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + 1, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(bytes.size()));
    return true;
}

class MTNoWindowFinder final : public MTWindowFinder
{
public:
    std::uint64_t FindWindow(const std::string&) override { return 0; }
    void BringToFront(std::uint64_t) override {}
};

// Replies of xcb are malloc'ed structures the caller frees.
template <class Reply> struct MTXcbReply
{
    explicit MTXcbReply(Reply* reply) : Value(reply) {}
    ~MTXcbReply() { std::free(Value); }
    MTXcbReply(const MTXcbReply&) = delete;
    MTXcbReply& operator=(const MTXcbReply&) = delete;
    Reply* operator->() const { return Value; }
    explicit operator bool() const { return Value != nullptr; }
    Reply* Value;
};

template <class Reply> MTXcbReply<Reply> TakeReply(Reply* reply, xcb_generic_error_t* error)
{
    std::free(error);
    return MTXcbReply<Reply>(reply);
}

// The X server's windows. Its own connection, so that it works the same whether or not Qt's
// windows exist yet, and never disturbs Qt's event handling.
class MTX11WindowFinder final : public MTWindowFinder
{
public:
    // `own` is the application's own connection, whose windows are never found; may be null.
    static std::unique_ptr<MTX11WindowFinder> Connect(xcb_connection_t* own)
    {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection) != 0)
        {
            xcb_disconnect(connection);
            return nullptr;
        }
        auto finder = std::unique_ptr<MTX11WindowFinder>(new MTX11WindowFinder(connection));
        if (own)
        {
            const xcb_setup_t* setup = xcb_get_setup(own);
            finder->OwnIdBase = setup->resource_id_base;
            finder->OwnIdMask = setup->resource_id_mask;
        }
        return finder;
    }

    ~MTX11WindowFinder() override { xcb_disconnect(Connection); }
    MTX11WindowFinder(const MTX11WindowFinder&) = delete;
    MTX11WindowFinder& operator=(const MTX11WindowFinder&) = delete;

    std::uint64_t FindWindow(const std::string& title) override
    {
        std::vector<xcb_window_t> matches;
        for (const xcb_window_t root : Roots)
        {
            // Top-level windows are the root's children, or, under a window manager that
            // reparents, the children of those frames. All requests of a level go out before
            // the first reply is awaited.
            const std::vector<xcb_window_t> frames = NotOwn(Children(root));
            std::vector<xcb_query_tree_cookie_t> treeCookies;
            treeCookies.reserve(frames.size());
            for (const xcb_window_t frame : frames)
                treeCookies.push_back(xcb_query_tree(Connection, frame));
            const std::vector<bool> framesMatch = TitlesMatch(frames, title);

            std::vector<std::vector<xcb_window_t>> clients(frames.size());
            std::vector<xcb_window_t> allClients;
            for (std::size_t i = 0; i < frames.size(); ++i)
            {
                clients[i] = NotOwn(ChildrenOf(xcb_query_tree_reply(Connection, treeCookies[i], nullptr)));
                allClients.insert(allClients.end(), clients[i].begin(), clients[i].end());
            }
            const std::vector<bool> clientsMatch = TitlesMatch(allClients, title);

            // Children come bottom to top: walk from the top.
            std::size_t clientEnd = allClients.size();
            for (std::size_t i = frames.size(); i-- > 0;)
            {
                const std::size_t clientBegin = clientEnd - clients[i].size();
                if (framesMatch[i])
                    matches.push_back(frames[i]);
                for (std::size_t j = clientEnd; j-- > clientBegin;)
                    if (clientsMatch[j])
                        matches.push_back(allClients[j]);
                clientEnd = clientBegin;
            }
        }
        return matches.empty() ? 0 : FirstShown(matches);
    }

    void BringToFront(std::uint64_t handle) override
    {
        const auto window = static_cast<xcb_window_t>(handle);
        xcb_window_t root = XCB_WINDOW_NONE;
        const xcb_window_t topLevel = TopLevelOf(window, root);
        if (topLevel == XCB_WINDOW_NONE)
            return;

        // A window manager un-minimises, raises and focuses on this request.
        xcb_client_message_event_t activate{};
        activate.response_type = XCB_CLIENT_MESSAGE;
        activate.format = 32;
        activate.window = window;
        activate.type = NetActiveWindow;
        activate.data.data32[0] = 2; // the request comes from a pager-like tool, not the owner
        activate.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(Connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&activate));

        // Without a window manager nobody else would: map a minimised window again, stack it
        // above its siblings and give it the focus. With one, these become requests it decides.
        auto attributes = TakeReply(xcb_get_window_attributes_reply(
                                        Connection, xcb_get_window_attributes(Connection, window), nullptr),
                                    nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (!viewable && IsIconic(window))
            xcb_map_window(Connection, window);
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(Connection, topLevel, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        if (viewable && !HasWindowManager(root))
            xcb_set_input_focus(Connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(Connection);
    }

private:
    explicit MTX11WindowFinder(xcb_connection_t* connection) : Connection(connection)
    {
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(Connection)); it.rem > 0; xcb_screen_next(&it))
            Roots.push_back(it.data->root);
        const char* const names[] = {"_NET_WM_NAME", "UTF8_STRING", "_NET_ACTIVE_WINDOW", "WM_STATE",
                                     "_NET_SUPPORTING_WM_CHECK"};
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i)
            cookies[i] =
                xcb_intern_atom(Connection, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
        xcb_atom_t* const atoms[] = {&NetWmName, &Utf8String, &NetActiveWindow, &WmState,
                                     &NetSupportingWmCheck};
        for (std::size_t i = 0; i < std::size(names); ++i)
        {
            auto reply = TakeReply(xcb_intern_atom_reply(Connection, cookies[i], nullptr), nullptr);
            *atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
    }

    std::vector<xcb_window_t> ChildrenOf(xcb_query_tree_reply_t* rawReply) const
    {
        auto reply = TakeReply(rawReply, nullptr);
        if (!reply)
            return {};
        const xcb_window_t* const first = xcb_query_tree_children(reply.Value);
        return std::vector<xcb_window_t>(first, first + xcb_query_tree_children_length(reply.Value));
    }

    // The toolkit keeps hidden windows of its own, some under the application's name: the
    // program's own windows are never another copy's. A client's window ids all share the id
    // base the server gave its connection.
    std::vector<xcb_window_t> NotOwn(std::vector<xcb_window_t> windows) const
    {
        if (OwnIdMask != 0)
            std::erase_if(windows,
                          [this](xcb_window_t window) { return (window & ~OwnIdMask) == OwnIdBase; });
        return windows;
    }

    std::vector<xcb_window_t> Children(xcb_window_t window) const
    {
        return ChildrenOf(xcb_query_tree_reply(Connection, xcb_query_tree(Connection, window), nullptr));
    }

    // Whether a property holds exactly `title`. Only a little more than the title is asked
    // for: a longer value has bytes left over and does not match.
    static bool PropertyIs(xcb_get_property_reply_t* reply, const std::string& title)
    {
        return reply->format == 8 && reply->bytes_after == 0 &&
               static_cast<std::size_t>(xcb_get_property_value_length(reply)) == title.size() &&
               std::memcmp(xcb_get_property_value(reply), title.data(), title.size()) == 0;
    }

    // For each window, whether its title is exactly `title`: the EWMH name (UTF-8) where it
    // has one, else the ICCCM name.
    std::vector<bool> TitlesMatch(const std::vector<xcb_window_t>& windows, const std::string& title) const
    {
        const auto longs = static_cast<std::uint32_t>(title.size() / 4 + 2);
        std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
        cookies.reserve(windows.size());
        for (const xcb_window_t window : windows)
            cookies.emplace_back(xcb_get_property(Connection, 0, window, NetWmName, Utf8String, 0, longs),
                                 xcb_get_property(Connection, 0, window, XCB_ATOM_WM_NAME,
                                                  XCB_GET_PROPERTY_TYPE_ANY, 0, longs));
        std::vector<bool> matches(windows.size(), false);
        for (std::size_t i = 0; i < windows.size(); ++i)
        {
            auto ewmh = TakeReply(xcb_get_property_reply(Connection, cookies[i].first, nullptr), nullptr);
            auto icccm = TakeReply(xcb_get_property_reply(Connection, cookies[i].second, nullptr), nullptr);
            if (ewmh && ewmh->type != XCB_ATOM_NONE)
                matches[i] = PropertyIs(ewmh.Value, title);
            else if (icccm && icccm->type != XCB_ATOM_NONE)
                matches[i] = PropertyIs(icccm.Value, title);
        }
        return matches;
    }

    // The ancestor of `window` that is a child of the root (the window itself when it is
    // one), and the root; none when the window is gone.
    xcb_window_t TopLevelOf(xcb_window_t window, xcb_window_t& root) const
    {
        // Window managers nest a client a few levels deep at most.
        for (int depth = 0; depth < 8; ++depth)
        {
            auto reply = TakeReply(
                xcb_query_tree_reply(Connection, xcb_query_tree(Connection, window), nullptr), nullptr);
            if (!reply)
                return XCB_WINDOW_NONE;
            root = reply->root;
            if (reply->parent == reply->root || reply->parent == XCB_WINDOW_NONE)
                return window;
            window = reply->parent;
        }
        return XCB_WINDOW_NONE;
    }

    // The topmost of `windows` (given top first) that is on the screen, else the topmost. Hidden
    // windows count as found, but a program may keep a hidden one under its main window's title
    // (toolkits make such helper windows), and that one is no use to bring to the front.
    xcb_window_t FirstShown(const std::vector<xcb_window_t>& windows) const
    {
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        cookies.reserve(windows.size());
        for (const xcb_window_t window : windows)
            cookies.push_back(xcb_get_window_attributes(Connection, window));
        xcb_window_t shown = XCB_WINDOW_NONE;
        for (std::size_t i = 0; i < windows.size(); ++i)
        {
            auto attributes =
                TakeReply(xcb_get_window_attributes_reply(Connection, cookies[i], nullptr), nullptr);
            if (shown == XCB_WINDOW_NONE && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                shown = windows[i];
        }
        return shown != XCB_WINDOW_NONE ? shown : windows.front();
    }

    bool IsIconic(xcb_window_t window) const
    {
        constexpr std::uint32_t kIconicState = 3;
        auto reply = TakeReply(
            xcb_get_property_reply(Connection,
                                   xcb_get_property(Connection, 0, window, WmState, WmState, 0, 1), nullptr),
            nullptr);
        return reply && reply->format == 32 && xcb_get_property_value_length(reply.Value) >= 4 &&
               *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.Value)) == kIconicState;
    }

    bool HasWindowManager(xcb_window_t root) const
    {
        auto reply = TakeReply(
            xcb_get_property_reply(
                Connection,
                xcb_get_property(Connection, 0, root, NetSupportingWmCheck, XCB_ATOM_WINDOW, 0, 1), nullptr),
            nullptr);
        return reply && reply->format == 32 && xcb_get_property_value_length(reply.Value) >= 4;
    }

    xcb_connection_t* Connection;
    std::vector<xcb_window_t> Roots;
    xcb_atom_t NetWmName = XCB_ATOM_NONE;
    xcb_atom_t Utf8String = XCB_ATOM_NONE;
    xcb_atom_t NetActiveWindow = XCB_ATOM_NONE;
    xcb_atom_t WmState = XCB_ATOM_NONE;
    xcb_atom_t NetSupportingWmCheck = XCB_ATOM_NONE;
    std::uint32_t OwnIdBase = 0;
    std::uint32_t OwnIdMask = 0;
};

} // namespace

std::unique_ptr<MTWindowFinder> CreateSystemWindowFinder()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
    {
        const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (std::unique_ptr<MTX11WindowFinder> finder =
                MTX11WindowFinder::Connect(x11 ? x11->connection() : nullptr))
            return finder;
    }
    return std::make_unique<MTNoWindowFinder>();
}

QString DefaultInstanceMarker()
{
    return QStringLiteral("Tollmarsh") + QString::number(::getuid());
}

TSingleInstance::TSingleInstance(QObject* parent) : TSingleInstance(nullptr, DefaultInstanceMarker(), parent)
{}

TSingleInstance::TSingleInstance(std::unique_ptr<MTWindowFinder> finder, QString markerName, QObject* parent)
    : QObject(parent), Finder(std::move(finder)), Marker(std::move(markerName))
{}

// One connection of a later copy: what it sent so far, dropped at once when that cannot be
// the request, when the request is complete, when the other side closes, or after a while.
class TSingleInstance::MTRequest final : public QObject
{
public:
    MTRequest(int fd, TSingleInstance& owner) : QObject(&owner), Fd(fd), Owner(owner)
    {
        ++Owner.OpenConnections;
        Notifier = new QSocketNotifier(static_cast<qintptr>(Fd), QSocketNotifier::Read, this);
        connect(Notifier, &QSocketNotifier::activated, this, &MTRequest::Read);
        QTimer::singleShot(kRequestTimeoutMs, this, &MTRequest::Drop);
    }

    ~MTRequest() override
    {
        // The descriptor stops being watched before it is closed.
        delete Notifier;
        ::close(Fd);
        --Owner.OpenConnections;
    }

    MTRequest(const MTRequest&) = delete;
    MTRequest& operator=(const MTRequest&) = delete;

    void Read()
    {
        if (Dropped)
            return;
        char buffer[kMaxRequestBytes];
        const qsizetype wanted = kMaxRequestBytes - Received.size();
        const ssize_t got = ::recv(Fd, buffer, static_cast<std::size_t>(wanted), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (got <= 0)
        {
            Drop();
            return;
        }
        Received.append(buffer, static_cast<qsizetype>(got));
        const QByteArray request(kRaiseRequest);
        if (Received == request)
        {
            Drop();
            Owner.RaiseMainWindow();
        }
        else if (!request.startsWith(Received))
            Drop();
    }

private:
    void Drop()
    {
        if (Dropped)
            return;
        Dropped = true;
        Notifier->setEnabled(false);
        // The other side sees the connection end now, not when the event loop comes round.
        ::shutdown(Fd, SHUT_RDWR);
        deleteLater();
    }

    int Fd;
    TSingleInstance& Owner;
    QSocketNotifier* Notifier = nullptr;
    QByteArray Received;
    bool Dropped = false;
};

TSingleInstance::~TSingleInstance()
{
    // The connections count themselves down as they go: let them while this is whole.
    const QObjectList children = this->children();
    for (QObject* child : children)
        delete dynamic_cast<MTRequest*>(child);
    RemoveMarker();
}

bool TSingleInstance::Acquire()
{
    if (ServerFd >= 0)
        return true;
    if (!Finder)
        Finder = CreateSystemWindowFinder();

    const std::uint64_t ownWindow = Finder->FindWindow(kOwnTitle);
    const std::uint64_t companionWindow = Finder->FindWindow(kCompanionTitle);
    const bool markerCreated = CreateMarker();
    if (ownWindow == 0 && companionWindow == 0 && markerCreated)
        return true;

    if (markerCreated)
        RemoveMarker();
    if (ownWindow != 0)
        Finder->BringToFront(ownWindow);
    else if (companionWindow != 0)
        Finder->BringToFront(companionWindow);
    else
        AskRunningCopyToRaise();
    return false;
}

void TSingleInstance::SetMainWindow(QWidget* window)
{
    MainWindow = window;
}

bool TSingleInstance::CreateMarker()
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (!AbstractAddress(Marker, address, length))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, kMaxConnections) != 0)
    {
        ::close(fd);
        return false;
    }
    ServerFd = fd;
    ServerNotifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(ServerNotifier, &QSocketNotifier::activated, this, &TSingleInstance::AcceptConnections);
    return true;
}

void TSingleInstance::RemoveMarker()
{
    delete ServerNotifier;
    ServerNotifier = nullptr;
    if (ServerFd >= 0)
        ::close(ServerFd);
    ServerFd = -1;
}

void TSingleInstance::AskRunningCopyToRaise() const
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (!AbstractAddress(Marker, address, length))
        return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Each step may wait that long: a running copy that is stuck costs this one a few seconds
    // at most.
    const timeval limit{kAskTimeoutMs / 1000, (kAskTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    {
        const std::size_t total = std::strlen(kRaiseRequest);
        std::size_t sent = 0;
        while (sent < total)
        {
            const ssize_t wrote = ::send(fd, kRaiseRequest + sent, total - sent, MSG_NOSIGNAL);
            if (wrote > 0)
                sent += static_cast<std::size_t>(wrote);
            else if (wrote < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        // The running copy closes the connection once it has read the request.
        if (sent == total && ::shutdown(fd, SHUT_WR) == 0)
        {
            char ignored[kMaxRequestBytes];
            while (::recv(fd, ignored, sizeof ignored, 0) > 0)
            {
            }
        }
    }
    ::close(fd);
}

void TSingleInstance::AcceptConnections()
{
    for (;;)
    {
        const int fd = ::accept4(ServerFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (OpenConnections >= kMaxConnections || !FromSameUser(fd))
        {
            ::close(fd);
            continue;
        }
        (new MTRequest(fd, *this))->Read();
    }
}

void TSingleInstance::RaiseMainWindow()
{
    if (QWidget* const window = MainWindow.data(); window && window->isVisible())
    {
        if (window->isMinimized())
            window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window->raise();
        window->activateWindow();
    }
    Q_EMIT RaiseRequested();
}

} // namespace tollmarsh
