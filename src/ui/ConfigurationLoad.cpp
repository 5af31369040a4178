/*
 * Runs the configuration download on a worker thread started by the constructor. The worker stores
 * the result or its exception, publishes Done, then posts an empty call to Waker to wake the UI
 * loop. Wait handles events until Done, joins the thread and throws a stored exception once. The
 * destructor aborts a download still running.
 */
#include "ui/ConfigurationLoad.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include "net/PutProxyList.h"
#include "platform/ProxyFailure.h"

namespace tollmarsh
{

TConfigurationLoad::TConfigurationLoad(MTProxyListPut& configuration) : Target(configuration)
{
    ClearProxyFailure();
    Worker = std::thread([this] {
        try
        {
            Loaded = Target.LoadConfiguration();
        }
        catch (...)
        {
            Failure = std::current_exception();
        }
        // The release store pairs with the acquire loads in Wait and the destructor, so Loaded and
        // Failure are visible once Done is seen.
        Done.store(true, std::memory_order_release);
        // Queued to the UI thread's object, so the empty call wakes processEvents, which is
        // blocked waiting for more events.
        QMetaObject::invokeMethod(&Waker, [] {}, Qt::QueuedConnection);
    });
}

TConfigurationLoad::~TConfigurationLoad()
{
    if (Worker.joinable())
    {
        if (!Done.load(std::memory_order_acquire))
            Target.Aborted = true;
        Worker.join();
        // Cleared only after the join, so a later download on the same configuration is not
        // aborted at its start.
        Target.Aborted = false;
    }
}

bool TConfigurationLoad::Wait()
{
    while (!Done.load(std::memory_order_acquire))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (Worker.joinable())
        Worker.join();
    // Only the first call throws; later calls return Loaded, which stays false when the download
    // threw.
    if (Failure && !Reported)
    {
        Reported = true;
        std::rethrow_exception(Failure);
    }
    return Loaded;
}

} // namespace tollmarsh
