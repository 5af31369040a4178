#pragma once

#include <string>

namespace tollmarsh
{

/// What the run controller asks of the front end (the window, or the command line) at the end
/// of a run. The controller calls these only through Synchronize, so they run on the UI thread
/// while the controller waits; they must not wait for the controller themselves. The front end
/// owns the object and keeps it alive while a controller that refers to it exists.
class MTRunFrontEnd
{
public:
    virtual ~MTRunFrontEnd() = default;

    /// Shows the tested and good counters (read them from gMainThread).
    virtual void ShowStatusChecking() = 0;
    /// Shows the run's stored message to the user and returns once it was seen (a message box
    /// with an OK button in the window).
    virtual void ShowError(const std::string& text) = 0;
    /// Puts the front end back into its idle state after a run.
    virtual void ResetAfterRun() = 0;
};

} // namespace tollmarsh
