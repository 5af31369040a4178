#pragma once

#include <QString>

namespace tollmarsh
{

/// The text of the notice at the end of a run: "Tollmarsh: 10 000 tested, 412 good" (thousands
/// set apart by a blank).
QString RunEndSummary(qint64 tested, qint64 good);

/// Sends one desktop notification (`summary`, `body`) to the freedesktop Notifications service on
/// the session bus, from the application "Tollmarsh", and does not wait for its answer: without a
/// session bus or a notification service nothing is shown and nothing waits. Returns whether the
/// request was sent. UI thread.
bool SendDesktopNotice(const QString& summary, const QString& body);

} // namespace tollmarsh
