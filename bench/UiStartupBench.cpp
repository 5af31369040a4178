// Start-up of the window program against a bare Qt window program, on the X server of $DISPLAY
// (bench/ui_startup.sh runs it on Xvfb with a loopback mirror):
//   tollmarsh-bench ui_startup --tollmarsh PATH --bare PATH [--runs N]
// One run is the time from starting the process until its window is mapped and, for the window
// program, its configuration splash has come and gone (the configuration is loaded). The programs
// take turns, after one unmeasured start each: the bare window (the baseline), the bare window
// with a line of text (fonts set up, for comparison) and the window program. The medians and the
// ratios to the baseline are printed. Exit status 0 when the window program's ratio is at most
// 1.5. Without a display (the sanity pass) it does nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>
#include <xcb/xcb.h>

#include "Bench.h"

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 1.5;
constexpr auto kRunLimit = std::chrono::seconds(60);

std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& fallback)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return fallback;
}

class MTDisplay
{
public:
    MTDisplay() : Connection(xcb_connect(nullptr, nullptr)) {}
    ~MTDisplay() { xcb_disconnect(Connection); }
    MTDisplay(const MTDisplay&) = delete;
    MTDisplay& operator=(const MTDisplay&) = delete;

    bool Open()
    {
        if (xcb_connection_has_error(Connection) != 0)
            return false;
        Root = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data->root;
        // Map and unmap events of every top-level window (there is no window manager to
        // reparent them on the benchmark's display).
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(Connection, Root, XCB_CW_EVENT_MASK, &mask);
        const char* const name = "_NET_WM_NAME";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            Connection, xcb_intern_atom(Connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        NetWmName = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(atom);
        return true;
    }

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

    // The next event, or null when none came within a tenth of a second.
    xcb_generic_event_t* NextEvent()
    {
        if (xcb_generic_event_t* event = xcb_poll_for_event(Connection))
            return event;
        pollfd descriptor{xcb_get_file_descriptor(Connection), POLLIN, 0};
        ::poll(&descriptor, 1, 100);
        return xcb_poll_for_event(Connection);
    }

    // Drops the events of an earlier run.
    void Drain()
    {
        std::free(xcb_get_input_focus_reply(Connection, xcb_get_input_focus(Connection), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(Connection))
            std::free(event);
    }

private:
    xcb_connection_t* Connection;
    xcb_window_t Root = XCB_WINDOW_NONE;
    xcb_atom_t NetWmName = XCB_ATOM_NONE;
};

// Milliseconds from starting `program` until a window titled `title` is mapped and, when
// `splash` is given, a window titled `splash` has been mapped and unmapped again. Nothing when
// the program ended or took too long.
std::optional<double> StartUp(MTDisplay& display, const std::string& program, const std::string& argument,
                              const std::string& title, const std::string& splash)
{
    display.Drain();
    char* const argv[] = {const_cast<char*>(program.c_str()),
                          argument.empty() ? nullptr : const_cast<char*>(argument.c_str()), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return std::nullopt;

    bool windowMapped = false;
    bool splashShown = false;
    xcb_window_t splashWindow = XCB_WINDOW_NONE;
    std::optional<double> elapsed;
    const Clock::time_point deadline = start + kRunLimit;
    while (!elapsed && Clock::now() < deadline)
    {
        xcb_generic_event_t* event = display.NextEvent();
        const auto type = event ? static_cast<std::uint8_t>(event->response_type & 0x7f) : std::uint8_t{0};
        if (type == XCB_MAP_NOTIFY)
        {
            const xcb_window_t window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
            const std::string mapped = display.Title(window);
            if (mapped == title)
                windowMapped = true;
            else if (!splash.empty() && mapped == splash)
                splashWindow = window;
        }
        else if (type == XCB_UNMAP_NOTIFY && splashWindow != XCB_WINDOW_NONE &&
                 reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == splashWindow)
            splashShown = true;
        std::free(event);
        if (windowMapped && (splash.empty() || splashShown))
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        int status = 0;
        if (!elapsed && ::waitpid(child, &status, WNOHANG) == child)
        {
            child = 0;
            break;
        }
    }
    if (child != 0)
    {
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return elapsed;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

TOLLMARSH_BENCH(ui_startup)
{
    const std::string tollmarsh = Arg(args, "--tollmarsh", "");
    const std::string bare = Arg(args, "--bare", "");
    const int runs = std::max(1, std::atoi(Arg(args, "--runs", "10").c_str()));
    if (::tollmarsh::bench::IsSanity(args) || tollmarsh.empty() || bare.empty())
    {
        std::printf(
            "ui_startup: needs --tollmarsh PATH --bare PATH and an X display (bench/ui_startup.sh)\n");
        return ::tollmarsh::bench::IsSanity(args) ? 0 : 2;
    }
    MTDisplay display;
    if (!display.Open())
    {
        std::fprintf(stderr, "ui_startup: cannot open the display\n");
        return 2;
    }

    struct Program
    {
        const char* Name;
        std::string Path;
        std::string Argument;
        std::string Title;
        std::string Splash;
        std::vector<double> Times;
    };
    Program programs[] = {{"bare window", bare, "", "Bare window", "", {}},
                          {"bare + text", bare, "--text", "Bare window", "", {}},
                          {"tollmarsh", tollmarsh, "", "Tollmarsh", "Checking configuration...", {}}};
    for (int run = 0; run <= runs; ++run)
    {
        for (Program& program : programs)
        {
            const std::optional<double> time =
                StartUp(display, program.Path, program.Argument, program.Title, program.Splash);
            if (!time)
            {
                std::fprintf(stderr, "ui_startup: %s did not show its window\n", program.Name);
                return 1;
            }
            // The first start of each only warms the caches.
            if (run > 0)
                program.Times.push_back(*time);
        }
    }

    for (const Program& program : programs)
    {
        std::printf("%-12s", program.Name);
        for (const double time : program.Times)
            std::printf(" %7.1f", time);
        std::printf("   median %7.1f ms\n", Median(program.Times));
    }
    const double baseline = Median(programs[0].Times);
    std::printf("ratio bare + text / bare window: %.2f\n", Median(programs[1].Times) / baseline);
    const double ratio = Median(programs[2].Times) / baseline;
    std::printf("start-up ratio tollmarsh / bare window: %.2f (target <= %.1f: %s)\n", ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "NOT met");
    return ratio <= kTargetRatio ? 0 : 1;
}
