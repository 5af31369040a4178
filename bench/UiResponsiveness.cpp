// How well the window keeps answering during a large run: the window program's own window,
// driven as a user would (source, destination, Run), over the real run controller against a
// loopback checking service (bench/ui_responsiveness.sh starts it).
//   tollmarsh-ui-bench --sources FILE --dest FILE [--workers 256] [--expect-good N] [--report-only]
// While the run lasts it records when the window's counter timer ticks and how long the UI
// thread spends in each event it handles (an event's nested events count as part of it). It
// prints the run's length, the largest gap between two ticks and the longest event, and exits
// with 0 when the gap is at most 1.2 s, the longest event at most 50 ms and (with
// --expect-good) the destination holds that many lines; --report-only checks the lines only. The configuration comes from the
// mirrors of TOLLMARSH_MIRRORS. Offscreen unless QT_QPA_PLATFORM says otherwise.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "net/PutProxyList.h"
#include "platform/Internet.h"
#include "run/MainThrd.h"
#include "ui/QtDispatcher.h"
#include "ui/UTollmarsh.h"
#include "ui/UiFonts.h"
#include "ui/UiServices.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double kTickGapTargetS = 1.2;
constexpr double kEventTargetMs = 50.0;

const char* Arg(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

// Times every event the UI thread handles at the outermost level.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (Depth > 0 || !Measuring)
        {
            ++Depth;
            const bool handled = QApplication::notify(receiver, event);
            --Depth;
            return handled;
        }
        ++Depth;
        const auto start = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        --Depth;
        ++Events;
        if (ms > LongestMs)
        {
            LongestMs = ms;
            LongestType = static_cast<int>(event->type());
            LongestReceiver = receiver->metaObject()->className();
        }
        return handled;
    }

    bool Measuring = false;
    long Events = 0;
    double LongestMs = 0;
    int LongestType = 0;
    std::string LongestReceiver;

private:
    int Depth = 0;
};

// Messages go to the terminal: a benchmark waits for nobody.
class TerminalServices : public tollmarsh::TUiServices
{
public:
    void ShowMessage(QWidget*, const QString& text) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        ++Messages;
    }
    int Messages = 0;
};

long CountLines(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    long lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tollmarsh;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const char* sources = Arg(argc, argv, "--sources", nullptr);
    const char* dest = Arg(argc, argv, "--dest", nullptr);
    const char* workers = Arg(argc, argv, "--workers", "256");
    const long expectGood = std::atol(Arg(argc, argv, "--expect-good", "-1"));
    // A short pass that checks the run only: timings of a tiny run on a busy machine say nothing.
    bool reportOnly = false;
    for (int i = 1; i < argc; ++i)
        reportOnly = reportOnly || std::strcmp(argv[i], "--report-only") == 0;
    if (sources == nullptr || dest == nullptr)
    {
        std::fprintf(stderr, "usage: tollmarsh-ui-bench --sources FILE --dest FILE [--workers N] [--expect-good N]\n");
        return 2;
    }

    const MTInternetLibrary internet;
    TimedApplication application(argc, argv);
    TUiFonts::Apply(application);
    const TSynchronizeDispatcher dispatcher;
    TerminalServices services;
    MTProxyListPut configuration;
    int code = 0;
    {
        TMainForm form(&services, &configuration);
        form.show(); // loads the configuration
        if (!form.Start->isEnabled())
        {
            std::fprintf(stderr, "ui_responsiveness: no configuration from the mirrors\n");
            return 2;
        }
        form.edFileSour->setText(QString::fromLocal8Bit(sources));
        form.bAddOneSourFileClick();
        form.edFileDest->setText(QString::fromLocal8Bit(dest));
        // As a configuration proposing this many workers would.
        form.edNumThreads->setText(QString::fromLatin1(workers));

        // The window's first painting belongs to its start, not to the run.
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();

        std::vector<Clock::time_point> ticks;
        QObject::connect(form.MyTimer, &QTimer::timeout, [&ticks] { ticks.push_back(Clock::now()); });
        QTimer watch;
        watch.setInterval(100);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (form.Tag == 0)
                application.quit();
        });

        application.Measuring = true;
        const auto start = Clock::now();
        form.Start->click();
        ticks.push_back(start);
        if (form.Tag == 0)
        {
            std::fprintf(stderr, "ui_responsiveness: the run did not start\n");
            return 2;
        }
        watch.start();
        QApplication::exec();
        const auto end = Clock::now();
        application.Measuring = false;

        double largestGap = 0;
        for (std::size_t i = 1; i < ticks.size(); ++i)
            largestGap = std::max(largestGap, std::chrono::duration<double>(ticks[i] - ticks[i - 1]).count());
        largestGap = std::max(largestGap, std::chrono::duration<double>(end - ticks.back()).count());
        const double runSeconds = std::chrono::duration<double>(end - start).count();
        const long good = CountLines(dest);
        std::printf("ui_responsiveness: workers=%s run_s=%.2f ticks=%zu largest_tick_gap_s=%.3f (target <= %.1f) "
                    "events=%ld longest_event_ms=%.1f (target <= %.0f; event type %d to %s) good_lines=%ld\n",
                    workers, runSeconds, ticks.size() - 1, largestGap, kTickGapTargetS, application.Events,
                    application.LongestMs, kEventTargetMs, application.LongestType,
                    application.LongestReceiver.c_str(), good);
        if (largestGap > kTickGapTargetS && !reportOnly)
        {
            std::printf("  MISSED: a gap between timer ticks above %.1f s\n", kTickGapTargetS);
            code = 1;
        }
        if (application.LongestMs > kEventTargetMs && !reportOnly)
        {
            std::printf("  MISSED: an event longer than %.0f ms\n", kEventTargetMs);
            code = 1;
        }
        if (expectGood >= 0 && good != expectGood)
        {
            std::printf("  WRONG: %ld good lines, expected %ld\n", good, expectGood);
            code = 1;
        }
        if (services.Messages > 0)
            code = 1;
    }
    gMainThread.reset();
    return code;
}
