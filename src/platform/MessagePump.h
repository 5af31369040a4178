#pragma once

#include <functional>

namespace tollmarsh
{

/// Lets the calling thread handle all its pending window messages, through the pump installed
/// on this thread with InstallMessagePump; does nothing on a thread without one (every thread
/// but the UI thread). Called between network attempts so that a waiting UI stays painted and
/// responsive: the caller must be ready for its own window handlers to run during the call.
/// An exception thrown by the pump reaches the caller.
void ProcessMessages();

/// Lets the calling thread handle its pending window messages while a network call waits for a
/// slow server, when its pump was installed with `whileWaiting` set; does nothing otherwise.
/// Called by the Internet layer between its waits inside one call.
void ProcessMessagesWhileWaiting();

/// Installs `pump` as the calling thread's message pump and returns the one it replaces; an
/// empty function removes the pump. With `whileWaiting` the pump also runs inside network calls
/// that wait (ProcessMessagesWhileWaiting), so a window stays painted while a server is slow.
/// The pump belongs to the thread that installs it and is released when that thread ends. The
/// GUI installs its event processing on the UI thread.
/// Example: `InstallMessagePump([] { QCoreApplication::processEvents(); }, true);`
std::function<void()> InstallMessagePump(std::function<void()> pump, bool whileWaiting = false);

} // namespace tollmarsh
