#include "cli/ExtractOnly.h"

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/CliRun.h"
#include "foundation/NotValid.h"
#include "input/HTML_TXT.h"
#include "input/InProxyStream.h"
#include "platform/TextFile.h"
#include "run/MainThrd.h"

namespace tollmarsh
{
namespace
{

bool IsExistingFile(const std::string& name)
{
    struct stat info{};
    return !name.empty() && ::stat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Deletes the temporary file on every way out; Delete reports whether that worked.
class TempFileHolder
{
public:
    ~TempFileHolder()
    {
        if (!Name.empty())
            ::unlink(Name.c_str());
    }
    void Hold(const std::string& name) { Name = name; }
    void Forget() { Name.clear(); }
    bool Delete()
    {
        const bool deleted = Name.empty() || ::unlink(Name.c_str()) == 0;
        Name.clear();
        return deleted;
    }

private:
    std::string Name;
};

void Extract(const std::vector<std::string>& sources, const std::string& output)
{
    if (sources.empty())
        RaiseNotValid("Source file does not specified!");
    for (const std::string& source : sources) {
        if (!IsExistingFile(source))
            RaiseNotValid(source + " : Source file does not exists!");
        if (source == output)
            RaiseNotValid(source + " : Source and destination files should be different!");
    }
    if (output.empty())
        RaiseNotValid("Destination file does not specified!");

    TempFileHolder temp;
    const std::string reserved = MakeTempFileName(output);
    temp.Hold(reserved);
    std::string converted;
    try {
        ConvertSourceFiles(sources, reserved, cmByExtension, converted);
    } catch (const ENotValid&) {
        // The conversion has deleted the file itself; a file of that name now is not ours.
        temp.Forget();
        throw;
    }

    MTInProxyStream input;
    input.SetCapacity(250);
    if (!input.Open(converted))
        RaiseNotValid("Can't open source file!");
    MTTextFile destination;
    if (!destination.OpenWrite(output))
        RaiseNotValid("Can't open destination file for writing!");
    bool written = true;
    for (std::string proxy = input.GetString(); !proxy.empty() && written; proxy = input.GetString())
        written = destination.WriteLine(proxy);
    const bool readToEnd = input.GetState() == ssEnd || input.GetState() == ssOk;
    input.Close();
    if (!readToEnd)
        RaiseNotValid("Can't close source file!");
    if (!temp.Delete())
        RaiseNotValid("Can't delete temporary file!");
    if (!destination.Close() || !written)
        RaiseNotValid("Can't close destination file!");
}

} // namespace

int ExtractProxies(const std::vector<std::string>& sources, const std::string& output, std::ostream& err)
{
    std::vector<std::string> fullSources;
    fullSources.reserve(sources.size());
    for (const std::string& source : sources)
        fullSources.push_back(FullPathName(source));
    try {
        Extract(fullSources, FullPathName(output));
    } catch (const ENotValid& e) {
        MTCliFrontEnd shown(err, false);
        shown.ShowError(e.what());
        return ceMessage;
    }
    return ceOk;
}

} // namespace tollmarsh
