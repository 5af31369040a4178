#pragma once

namespace tollmarsh
{

/// Makes the Qt main thread the thread that runs Synchronize calls, for the life of the object:
/// from another thread a call is a blocking queued call into the application's event loop (the
/// caller waits until it has run there); on the UI thread it runs at once. Create it on the UI
/// thread after QApplication, and destroy it only when no run controller exists any more.
class TSynchronizeDispatcher
{
public:
    TSynchronizeDispatcher();
    ~TSynchronizeDispatcher();
    TSynchronizeDispatcher(const TSynchronizeDispatcher&) = delete;
    TSynchronizeDispatcher& operator=(const TSynchronizeDispatcher&) = delete;
};

} // namespace tollmarsh
