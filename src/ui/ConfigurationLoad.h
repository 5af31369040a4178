#pragma once

#include <atomic>
#include <exception>
#include <thread>

#include <QObject>

namespace tollmarsh
{

class MTProxyListPut;

/// The service configuration's download (MTProxyListPut::LoadConfiguration) on a thread of its
/// own, started by the constructor, so that the UI thread builds and shows the window meanwhile.
/// The latest proxy failure is cleared before the download starts. Until Wait has returned,
/// nothing but this download may touch the configuration except its abort flag, which ends the
/// download early as it always does. Created and used on the UI thread, after QApplication
/// exists.
class TConfigurationLoad
{
public:
    explicit TConfigurationLoad(MTProxyListPut& configuration);
    /// A download still running is aborted and waited for; the abort flag is cleared again.
    ~TConfigurationLoad();
    TConfigurationLoad(const TConfigurationLoad&) = delete;
    TConfigurationLoad& operator=(const TConfigurationLoad&) = delete;

    /// Handles the UI thread's events until the download has ended, then gives its result:
    /// true when a configuration was loaded. An exception of the download is thrown by the
    /// first call.
    bool Wait();

    /// The configuration being loaded.
    MTProxyListPut& Configuration() const { return Target; }

private:
    MTProxyListPut& Target;
    // Lives on the UI thread; the download posts an empty call to it when it ends, which wakes
    // the waiting event loop.
    QObject Waker;
    std::atomic<bool> Done = false;
    bool Loaded = false;
    std::exception_ptr Failure;
    bool Reported = false;
    std::thread Worker;
};

} // namespace tollmarsh
