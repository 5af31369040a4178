#pragma once

#include <atomic>
#include <cstdint>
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

/// The number of proxy lines a run over `sources` will check (the lines ExtractProxies would
/// write), for an estimate of the time a run has left; -1 when the sources cannot be read or
/// `stop` turned true first (looked at between lines). Uses a temporary file beside `output`
/// of its own, deleted on every way out. Any thread; it shares nothing with a run.
std::int64_t CountProxies(const std::vector<std::string>& sources, const std::string& output,
                          const std::atomic<bool>& stop);

} // namespace tollmarsh
