#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tollmarsh
{

/// Converts and recognises only: writes to `output` every proxy line (`host:port`) that the
/// sources yield, in source order with duplicates kept, each ended by CR LF. The sources are
/// converted into a temporary file "~prx<N>.tmp" beside the destination, as in a run, which is
/// deleted afterwards; no configuration is loaded and nothing goes to the network. Sources and
/// destination are checked as a run checks them, and a failure is shown on `err` with the run's
/// text. Returns the exit code: 0, or 1 when a message was shown. Main thread.
int ExtractProxies(const std::vector<std::string>& sources, const std::string& output, std::ostream& err);

} // namespace tollmarsh
