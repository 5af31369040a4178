/*
 * Tests MTThread, whose subclasses put their work in Execute. The body runs once on its own thread
 * after Resume, sees a Terminate request through Terminated, and is waited for by WaitFor or
 * TerminateAndWait. FunctionThread wraps a callable and counts its runs. UiLoop plays a UI thread,
 * so Synchronize can be shown to run calls there, to run them in place without a dispatcher, and
 * to run them directly when already on that thread. The last tests check the last-resort report
 * text and that an exception escaping Execute ends the process with exit code 1, also when a
 * handler is set.
 */
#include "platform/Thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/ErrorReport.h"

namespace tollmarsh
{
namespace
{

// A thread whose body is a function, counting how often it ran.
class FunctionThread : public MTThread
{
public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body) : Body(std::move(body)) {}
    // The derived destructor stops and joins the thread while Body still exists, since the body
    // may still be running on the other thread.
    ~FunctionThread() override { TerminateAndWait(); }

    // Atomic because Execute increments it on the worker thread while the test reads it on its
    // own.
    std::atomic<int> Runs{0};

protected:
    void Execute() override
    {
        ++Runs;
        Body(*this);
    }

private:
    std::function<void(FunctionThread&)> Body;
};

TEST(ThreadTest, RunsOnlyAfterResumeAndOnlyOnce)
{
    std::atomic<int> discardedRuns{0};
    {
        FunctionThread never([&](FunctionThread&) { ++discardedRuns; });
        // WaitFor returns at once for a thread that was never resumed.
        never.WaitFor(); // never resumed: nothing to wait for
        EXPECT_FALSE(never.Started());
        EXPECT_FALSE(never.Ended());
    }
    EXPECT_EQ(discardedRuns.load(), 0) << "a thread destroyed before Resume must not run its body";

    std::thread::id bodyThread;
    FunctionThread thread([&](FunctionThread&) { bodyThread = std::this_thread::get_id(); });
    thread.Resume();
    // A second Resume does not start the body again, so Runs stays 1.
    thread.Resume();
    thread.WaitFor();
    EXPECT_TRUE(thread.Ended()) << "the body has ended once WaitFor returns";
    EXPECT_TRUE(thread.Started());
    EXPECT_EQ(thread.Runs.load(), 1);
    EXPECT_NE(bodyThread, std::this_thread::get_id());
}

TEST(ThreadTest, TerminateIsSeenByTheBodyAndDestructionJoinsARunningBody)
{
    std::atomic<bool> looping{false};
    std::atomic<bool> sawTerminated{false};
    {
        FunctionThread thread([&](FunctionThread& self) {
            looping = true;
            // The body spins until termination is requested; leaving the enclosing scope requests
            // it through the destructor.
            while (!self.Terminated())
                std::this_thread::yield();
            sawTerminated = true;
        });
        thread.Resume();
        while (!looping)
            std::this_thread::yield();
        EXPECT_FALSE(thread.Ended()) << "the body is still running";
    }
    EXPECT_TRUE(sawTerminated.load()) << "destroying a running thread terminates it and waits for it";

    // Terminated before Resume: the body still runs once and sees the flag at once.
    FunctionThread early([&](FunctionThread& self) { EXPECT_TRUE(self.Terminated()); });
    // Terminate before Resume does not cancel the run.
    early.Terminate();
    early.Resume();
    early.WaitFor();
    EXPECT_EQ(early.Runs.load(), 1);
}

TEST(ThreadTest, LowerPriorityIsOneNiceStepAboveTheProcess)
{
    // errno is cleared before getpriority, whose -1 result is also a valid nice value.
    errno = 0;
    const int processNice = ::getpriority(PRIO_PROCESS, 0);
    std::atomic<int> threadNice{-100};
    FunctionThread thread(
        [&](FunctionThread&) { threadNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
    thread.SetPriority(MTThreadPriority::tpLower);
    thread.Resume();
    thread.WaitFor();
    // At nice 19 the thread cannot go one step lower; otherwise nice 0 for the process gives 1 for
    // the thread.
    if (processNice >= 19)
        GTEST_SKIP() << "the process already runs at the lowest priority";
    EXPECT_EQ(threadNice.load(), processNice + 1);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), processNice) << "only the thread changes";
}

// A UI thread for the tests: it runs the calls posted to it, one after another, until stopped.
class UiLoop
{
public:
    UiLoop()
    {
        // The UI thread installs the dispatcher and only then sets Ready; the constructor waits
        // for Ready, so no test can call Synchronize before the dispatcher exists.
        Ui = std::thread([this] {
            SetSynchronizeDispatcher([this](const std::function<void()>& call) { RunOnUi(call); });
            {
                std::lock_guard guard(Lock);
                Ready = true;
            }
            Wake.notify_all();
            Serve();
            SetSynchronizeDispatcher({});
        });
        std::unique_lock guard(Lock);
        Wake.wait(guard, [this] { return Ready; });
    }
    // Setting Quit ends Serve only once the queue is empty, so calls already posted still run
    // before the join.
    ~UiLoop()
    {
        {
            std::lock_guard guard(Lock);
            Quit = true;
        }
        Wake.notify_all();
        Ui.join();
    }
    std::thread::id Id() const { return Ui.get_id(); }

    // Posts a call to the UI thread (which may itself call Synchronize) and waits for it.
    void Post(const std::function<void()>& call) { RunOnUi(call); }

private:
    // Queues a wrapper and blocks the caller until the wrapper has run. The wrapper captures done
    // and call by reference, and they stay alive because the caller does not return before done is
    // set.
    void RunOnUi(const std::function<void()>& call)
    {
        bool done = false;
        std::unique_lock guard(Lock);
        Calls.push_back([&] {
            call();
            // The wrapper takes Lock itself because Serve releases it around each call.
            std::lock_guard doneGuard(Lock);
            done = true;
            Wake.notify_all();
        });
        Wake.notify_all();
        // wait releases Lock while blocked, which lets Serve take the call.
        Wake.wait(guard, [&] { return done; });
    }
    void Serve()
    {
        std::unique_lock guard(Lock);
        for (;;)
        {
            Wake.wait(guard, [this] { return Quit || !Calls.empty(); });
            // Reached only with Quit set and the queue empty.
            if (Calls.empty())
                return;
            auto call = std::move(Calls.front());
            Calls.pop_front();
            // Lock is released during the call so other threads can queue calls and the wrapper
            // can take the lock to signal completion.
            guard.unlock();
            call();
            guard.lock();
        }
    }

    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<std::function<void()>> Calls;
    bool Ready = false;
    bool Quit = false;
    std::thread Ui;
};

TEST(ThreadTest, SynchronizeRunsOnTheUiThreadOrDirectly)
{
    std::thread::id ranOn;
    Synchronize([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "without a dispatcher the call runs in place";

    UiLoop ui;
    FunctionThread worker([&](FunctionThread&) { Synchronize([&] { ranOn = std::this_thread::get_id(); }); });
    worker.Resume();
    worker.WaitFor();
    EXPECT_EQ(ranOn, ui.Id());

    // On the UI thread itself the call runs at once instead of waiting for the UI thread.
    std::thread::id nested;
    // If Synchronize queued the call here, the UI thread would wait on itself and Post would never
    // return.
    ui.Post([&] { Synchronize([&] { nested = std::this_thread::get_id(); }); });
    EXPECT_EQ(nested, ui.Id());

    // The call's exception comes back to the thread that asked for it.
    std::string caught;
    FunctionThread thrower([&](FunctionThread&) {
        try
        {
            Synchronize([] { throw std::runtime_error("from the UI"); });
        }
        catch (const std::runtime_error& e)
        {
            caught = e.what();
        }
    });
    thrower.Resume();
    thrower.WaitFor();
    EXPECT_EQ(caught, "from the UI");
}

TEST(ThreadTest, LastResortTextNamesClassModuleAddressAndReport)
{
    const EAssertionFailed report("Please send me this information:\rstd::bad_alloc: oops\rError at\r",
                                  "ChkThrd", 138);
    const std::string text = LastResortText(report, reinterpret_cast<const void*>(0x1234));
    // rfind at position 0 returning 0 means the text begins with the line naming the class, the
    // module and the given address 0x1234.
    EXPECT_EQ(text.rfind("Exception EAssertionFailed in module platform_tests at 0x1234.\n", 0), 0u) << text;
    // The report's own what() text follows after a line break.
    EXPECT_NE(text.find(std::string("\n") + report.what()), std::string::npos);
}

class ThrowingThread : public MTThread
{
public:
    // Stops and joins in the derived destructor, as FunctionThread does.
    ~ThrowingThread() override { TerminateAndWait(); }

protected:
    void Execute() override { throw std::logic_error("escaped from the body"); }
};

void RunThrowingThread()
{
    ThrowingThread thread;
    thread.Resume();
    thread.WaitFor();
    std::fputs("the process went on\n", stderr);
}

TEST(ThreadTestDeathTest, AnEscapedExceptionEndsTheProcessWithExitCodeOne)
{
    // The threadsafe style re-executes the test binary for the death test instead of forking a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process exits with code 1 before "the process went on" is printed; stderr carries the
    // Application Error heading, the exception type and its message.
    EXPECT_EXIT(RunThrowingThread(), testing::ExitedWithCode(1),
                "Application Error: Exception std::logic_error in module .* at .*\nescaped from the body");
    EXPECT_EXIT(
        {
            SetLastResortHandler([](const std::string& title, const std::string& text) {
                std::fprintf(stderr, "handler saw [%s] [%s]\n", title.c_str(), text.c_str());
            });
            RunThrowingThread();
        },
        testing::ExitedWithCode(1), "handler saw \\[Application Error\\] \\[Exception std::logic_error");
}

} // namespace
} // namespace tollmarsh
