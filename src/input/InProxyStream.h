#pragma once

#include <memory>
#include <string>

#include "input/Host.h"
#include "input/InStringStream.h"

namespace tollmarsh
{

class MTProxyList;

/// The proxy input stream: reads the candidate file line by line and hands out the proxy lines
/// (`host:port`) that host recognition finds in each line, in the order in which they stand;
/// a line without candidates yields nothing. It never hands out an empty line, so an empty
/// result of `GetString` means that no proxy is left.
///
/// Threads: as MTInStringStream. Recognition runs inside `ReadLock`, on the thread that
/// happens to find the queue empty, with the stream's own candidate object.
///
/// Example (the drain loop of a consumer):
///     for (std::string proxy = in.GetString(); !proxy.empty(); proxy = in.GetString())
///         Check(proxy);
class MTInProxyStream : public MTInStringStream
{
public:
    MTInProxyStream();
    ~MTInProxyStream() override;

protected:
    /// Reads one text line and appends a proxy line for each candidate in it.
    void ReadLine() override;

    /// The candidates of the line being read; empty between calls. Owned.
    std::unique_ptr<MTProxyList> Hosts;

private:
    /// The text line being read, kept so that its storage serves the next line too.
    std::string Line;
    /// The candidate being parsed, reused so that its host text keeps its storage.
    MTHostName Candidate;
};

} // namespace tollmarsh
