/*
 * Checks the per-thread message pump: InstallMessagePump stores a callback for the calling thread
 * and returns the one it replaced, and ProcessMessages runs only the calling thread's callback.
 * The tests also cover a pump that replaces itself during its own run, and an exception thrown by
 * the pump propagating out of ProcessMessages.
 */
#include "platform/MessagePump.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tollmarsh
{
namespace
{

// Removes whatever pump a test left on the thread.
class MessagePumpTest : public ::testing::Test
{
protected:
    void TearDown() override { InstallMessagePump({}); }
};

TEST_F(MessagePumpTest, RunsOnlyThePumpOfTheCallingThread)
{
    int calls = 0;
    EXPECT_FALSE(InstallMessagePump([&calls] { ++calls; }));
    ProcessMessages();
    ProcessMessages();
    EXPECT_EQ(calls, 2);

    // A thread with no pump of its own leaves the count at 2.
    std::thread other([] { ProcessMessages(); });
    other.join();
    EXPECT_EQ(calls, 2);

    const auto previous = InstallMessagePump({});
    ASSERT_TRUE(previous);
    previous();
    EXPECT_EQ(calls, 3);
    ProcessMessages();
    EXPECT_EQ(calls, 3);
}

TEST_F(MessagePumpTest, APumpMayReplaceItselfWhileRunning)
{
    int first = 0;
    int second = 0;
    InstallMessagePump([&] {
        ++first;
        // The running pump's closure must stay alive until it returns.
        InstallMessagePump([&second] { ++second; });
        ++first;
    });
    ProcessMessages();
    ProcessMessages();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
}

TEST_F(MessagePumpTest, ExceptionOfThePumpReachesTheCaller)
{
    InstallMessagePump([] { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(ProcessMessages(), std::runtime_error);
}

} // namespace
} // namespace tollmarsh
