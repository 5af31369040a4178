#include "platform/MessagePump.h"

#include <memory>
#include <utility>

namespace tollmarsh
{

namespace
{

// Shared so that a window handler run by the pump may replace the pump while the old one is
// still executing: ProcessMessages keeps its own reference until the call returns.
thread_local std::shared_ptr<const std::function<void()>> tPump;
thread_local bool tPumpWhileWaiting = false;

} // namespace

void ProcessMessages()
{
    const std::shared_ptr<const std::function<void()>> pump = tPump;
    if (pump)
        (*pump)();
}

void ProcessMessagesWhileWaiting()
{
    if (tPumpWhileWaiting)
        ProcessMessages();
}

std::function<void()> InstallMessagePump(std::function<void()> pump, bool whileWaiting)
{
    tPumpWhileWaiting = whileWaiting && pump;
    std::function<void()> previous = tPump ? *tPump : std::function<void()>();
    if (pump)
        tPump = std::make_shared<const std::function<void()>>(std::move(pump));
    else
        tPump.reset();
    return previous;
}

} // namespace tollmarsh
