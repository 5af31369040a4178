/*
 * Turns proxy sources into plain proxy lines through a temporary converted file. Extract checks
 * the sources and the destination, converts the sources into a reserved temporary file beside the
 * destination, reads the proxies back through MTInProxyStream and writes each one to the
 * destination, raising ENotValid with the text the user sees. ExtractProxies makes every name a
 * full path, runs Extract and turns its message into an exit code. CountProxies does the same
 * conversion and reading without writing anything; it checks `stop` between lines and turns every
 * failure into -1.
 */
#include "cli/ExtractOnly.h"

#include <memory>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/CliOptions.h"
#include "foundation/NotValid.h"
#include "input/HTML_TXT.h"
#include "input/InProxyStream.h"
#include "platform/ReservedFile.h"
#include "platform/TextFile.h"
#include "run/MainThrd.h"

namespace tollmarsh
{
namespace
{

// An empty name is refused before stat is called. A stat failure, such as a missing file or a
// denied search, counts as not existing, and so does a directory.
bool IsExistingFile(const std::string& name)
{
    struct stat info{};
    return !name.empty() && ::stat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The checks run in a fixed order, and the first failing rule raises the message that is shown.
// With no sources and an empty output, the user sees "Source file does not specified!" and never
// the destination message.
void Extract(const std::vector<std::string>& sources, const std::string& output)
{
    if (sources.empty())
        RaiseNotValid("Source file does not specified!");
    for (const std::string& source : sources) {
        if (!IsExistingFile(source))
            RaiseNotValid(source + " : Source file does not exists!");
        // The plain name comparison is backed by IsSameFile, so a source that reaches the
        // destination under a different name is refused as well.
        if (source == output || IsSameFile(source, output))
            RaiseNotValid(source + " : Source and destination files should be different!");
    }
    // This check comes after the source loop, so a missing source is reported before an empty
    // destination name.
    if (output.empty())
        RaiseNotValid("Destination file does not specified!");

    // Held from its creation to its deletion: deleted on every way out, also by a stop signal,
    // and only while its name still refers to it.
    const std::unique_ptr<MTReservedFile> temp = ReserveTempFile(output);
    std::string converted;
    ConvertSourceFiles(sources, temp->Name(), cmByExtension, converted);

    MTInProxyStream input;
    input.SetCapacity(250);
    // The conversion must have written into the reserved file itself. IsNamed is checked again
    // after Open, so the name being lost while the file was opened is also caught; every one of
    // these cases gives the same message.
    if (converted != temp->Name() || !temp->IsNamed() || !input.Open(converted) || !temp->IsNamed())
        RaiseNotValid("Can't open source file!");
    // The destination keeps its previous contents until the new list is complete.
    MTTextFile destination;
    if (!destination.OpenReplace(output))
        RaiseNotValid("Can't open destination file for writing!");
    bool written = true;
    // Reading stops at the first empty string, which is the end or a failure, or at the first
    // write that fails.
    for (std::string proxy = input.GetString(); !proxy.empty() && written; proxy = input.GetString())
        written = destination.WriteLine(proxy);
    input.Close();
    // The stream's own state is reset after every read-ahead; its file's state tells a read
    // failure from the end of the candidates.
    const MTStreamState read = input.GetFileState();
    // The read state is only judged when every write succeeded, so a failed write is reported as
    // the destination's fault rather than the source's.
    if (written && read != ssEnd)
        RaiseNotValid("Can't close source file!");
    // The temporary file is deleted before the destination is closed, so a failed delete raises
    // before Close runs.
    if (!temp->Delete())
        RaiseNotValid("Can't delete temporary file!");
    // A failed write and a failed close both end here with the same message.
    if (!written || !destination.Close())
        RaiseNotValid("Can't close destination file!");
}

} // namespace

// Applies a run's source checks, but each failure returns -1 instead of raising; the names are
// made full here because Extract is not used.
std::int64_t CountProxies(const std::vector<std::string>& sources, const std::string& output,
                          const std::atomic<bool>& stop)
{
    try {
        std::vector<std::string> fullSources;
        for (const std::string& source : sources) {
            if (!IsExistingFile(source))
                return -1;
            fullSources.push_back(FullPathName(source));
        }
        const std::unique_ptr<MTReservedFile> temp = ReserveTempFile(FullPathName(output));
        std::string converted;
        ConvertSourceFiles(fullSources, temp->Name(), cmByExtension, converted);
        MTInProxyStream input;
        input.SetCapacity(250);
        if (converted != temp->Name() || !temp->IsNamed() || !input.Open(converted))
            return -1;
        std::int64_t count = 0;
        for (std::string proxy = input.GetString(); !proxy.empty(); proxy = input.GetString()) {
            // Stop is looked at after each line is read, so a stop leaves a partial count, which
            // `complete` then turns into -1.
            if (stop.load())
                break;
            ++count;
        }
        input.Close();
        // A count is trusted only when no stop came and the file's state shows the real end of the
        // candidates, not a read failure.
        const bool complete = !stop.load() && input.GetFileState() == ssEnd;
        // The result of Delete is ignored, because the count does not depend on it.
        temp->Delete();
        return complete ? count : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

// The names are made full before Extract, so its equality test between source and destination
// compares full names.
int ExtractProxies(const std::vector<std::string>& sources, const std::string& output, std::ostream& err)
{
    std::vector<std::string> fullSources;
    fullSources.reserve(sources.size());
    for (const std::string& source : sources)
        fullSources.push_back(FullPathName(source));
    try {
        Extract(fullSources, FullPathName(output));
    } catch (const ENotValid& e) {
        // Only ENotValid is caught here; the message goes through TerminalText before it is
        // printed, and any other exception propagates.
        err << TerminalText(e.what()) << std::endl;
        return ceMessage;
    }
    return ceOk;
}

} // namespace tollmarsh
