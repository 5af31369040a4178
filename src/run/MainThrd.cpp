#include "run/MainThrd.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <numeric>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/NotValid.h"
#include "input/HTML_TXT.h"
#include "input/InProxyStream.h"
#include "input/OutStringStream.h"
#include "net/ProxySettings.h"
#include "net/ProxyTest.h"
#include "platform/Collation.h"
#include "platform/ReservedFile.h"
#include "platform/TextFile.h"
#include "run/ChkThrdList.h"
#include "run/RunFrontEnd.h"

#ifndef TOLLMARSH_WEBSITE
#define TOLLMARSH_WEBSITE "https://tollmarsh.example.org/"
#endif

namespace tollmarsh
{

// gMainThread goes first at exit: its controller still clears gRunningOptions.
MTRunningOptions gRunningOptions;
MTMainThreadRef gMainThread;

namespace
{

constexpr const char* kInternalError = "Internal program error! Please send bug report to author!";

// A folder does not count as a source file.
bool IsExistingFile(const std::string& name)
{
    struct stat info
    {
    };
    return !name.empty() && ::stat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool ClosedCleanly(const MTStringStream& stream)
{
    const MTStreamState state = stream.GetState();
    return state == ssOk || state == ssEnd;
}

// Holds a descriptor for the length of one function.
class FileHandle
{
public:
    explicit FileHandle(std::FILE* file) : File(file) {}
    ~FileHandle()
    {
        if (File != nullptr)
            std::fclose(File);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    std::FILE* get() const { return File; }
    // Closes now and tells whether everything reached the file.
    bool Close()
    {
        std::FILE* file = File;
        File = nullptr;
        return file != nullptr && std::fclose(file) == 0;
    }

private:
    std::FILE* File;
};

bool ReadWholeFile(const std::string& name, std::string& text)
{
    FileHandle file(std::fopen(name.c_str(), "rb"));
    if (file.get() == nullptr)
        return false;
    char block[65536];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0)
        text.append(block, n);
    return std::ferror(file.get()) == 0;
}

// Lines end at CR LF, CR or LF; an empty line is a line, and the last one needs no line end.
std::vector<std::string_view> SplitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The order in which SortFile writes `lines` (their indexes; dropped duplicates left out).
std::vector<std::size_t> SortedOrder(const std::vector<std::string_view>& lines, bool sorted,
                                     bool removeDuplicates)
{
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!sorted)
        return order;
    const MTCollation collation;
    std::vector<std::string> keys;
    keys.reserve(lines.size());
    for (const std::string_view line : lines)
        keys.push_back(collation.SortKey(line));
    // A stable sort keeps equal lines in file order: the same list as inserting them one by one
    // in file order with a binary search, in n log n.
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    if (removeDuplicates)
    {
        order.erase(std::unique(order.begin(), order.end(),
                                [&keys](std::size_t a, std::size_t b) { return keys[a] == keys[b]; }),
                    order.end());
    }
    else
    {
        // Each later equal line goes before those already in the list.
        for (auto first = order.begin(); first != order.end();)
        {
            auto last =
                std::find_if(first, order.end(), [&](std::size_t i) { return keys[i] != keys[*first]; });
            std::reverse(first, last);
            first = last;
        }
    }
    return order;
}

} // namespace

void SortLines(std::deque<std::string>& lines, bool removeDuplicates)
{
    // The order is found first: should the collation fail, the lines stay as they were.
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    const std::vector<std::size_t> order = SortedOrder(views, true, removeDuplicates);
    std::deque<std::string> sorted;
    for (const std::size_t i : order)
        sorted.push_back(std::move(lines[i]));
    lines.swap(sorted);
}

std::string_view MakerWebSite()
{
    return TOLLMARSH_WEBSITE;
}

bool SortFile(const std::string& sourceFile, const std::string& destFile, bool sorted, bool removeDuplicates)
{
    try
    {
        std::string text;
        if (!ReadWholeFile(sourceFile, text))
            return false;
        const std::vector<std::string_view> lines = SplitLines(text);
        const std::vector<std::size_t> order = SortedOrder(lines, sorted, removeDuplicates);
        MTTextFile file;
        if (!file.OpenReplace(destFile))
            return false;
        for (const std::size_t i : order)
            if (!file.WriteLine(lines[i]))
                return false;
        return file.Close();
    }
    catch (...)
    {
        return false;
    }
}

MTMainThread::MTMainThread(MTRunFrontEnd* frontEnd) : FrontEnd(frontEnd)
{
    Test = std::make_unique<MTProxyTest>();
    Pool = std::make_unique<MTProxyCheckThreadList>(Test.get());
    Pool->SetThreadCount(gRunningOptions.NumThreads);
}

MTMainThread::~MTMainThread()
{
    Stop();
    TerminateAndWait();
    gRunningOptions.SourceFiles.clear();
    gRunningOptions.DestFile.clear();
    try
    {
        Pool.reset();
        Test.reset();
    }
    catch (...)
    {}
}

void MTMainThread::Stop()
{
    {
        std::lock_guard guard(StopLock);
        if (Test)
            Test->Abort();
        Terminate();
        if (Pool)
            Pool->StopAll();
        StopRequested = true;
    }
    StopWake.notify_all();
}

std::int32_t MTMainThread::GetCheckedCount()
{
    std::lock_guard guard(RunLock);
    return Pool ? Pool->GetCheckedCount() : 0;
}

std::int32_t MTMainThread::GetGoodCount()
{
    std::lock_guard guard(RunLock);
    return Pool && Pool->OutputStream != nullptr ? Pool->OutputStream->Count() : 0;
}

bool MTMainThread::TryGetCounts(std::int32_t& checked, std::int32_t& good)
{
    std::unique_lock guard(RunLock, std::try_to_lock);
    if (!guard.owns_lock())
        return false;
    checked = GetCheckedCount();
    good = GetGoodCount();
    return true;
}

void MTMainThread::SetError(const std::string& text)
{
    std::lock_guard guard(RunLock);
    ErrorTextValue = text;
    HasErrorValue = true;
}

bool MTMainThread::DeleteTempFile()
{
    std::lock_guard guard(RunLock);
    bool deleted = true;
    // Only the file this run created: a file put in its place by somebody else stays.
    if (TempReservation)
        deleted = TempReservation->Delete();
    TempReservation.reset();
    TempFile.clear();
    return deleted;
}

void MTMainThread::ShowError()
{
    const std::string text = ErrorText();
    if (FrontEnd != nullptr)
        FrontEnd->ShowError(text);
}

bool MTMainThread::HasError() const
{
    std::lock_guard guard(RunLock);
    return HasErrorValue;
}

std::string MTMainThread::ErrorText() const
{
    std::lock_guard guard(RunLock);
    return ErrorTextValue;
}

std::string MTMainThread::TempFileName() const
{
    std::lock_guard guard(RunLock);
    return TempFile;
}

void MTMainThread::RecordFirst(const std::string& text)
{
    std::lock_guard guard(RunLock);
    if (HasErrorValue)
        return;
    ErrorTextValue = text;
    HasErrorValue = !text.empty();
}

void MTMainThread::Execute()
{
    // The streams belong to this run; the pool only refers to them while they are attached.
    std::unique_ptr<MTInProxyStream> input;
    std::unique_ptr<MTOutStringStream> output;
    try
    {
        try
        {
            Setup(input, output);
            RunPool();
        }
        catch (const ENotValid& e)
        {
            // An empty text is a stop during the setup: nothing to tell, and nothing was checked
            // that could take the place of the destination's previous contents.
            if (*e.what() == 0)
                KeepDestination = true;
            RecordFirst(e.what());
        }
        CleanUp(input, output);
    }
    catch (...)
    {
        // The workers must be gone before the streams they use are.
        StopPoolAfterFailure();
        SetError(kInternalError);
        try
        {
            Synchronize([this] { ShowError(); });
        }
        catch (...)
        {}
    }
}

void MTMainThread::Setup(std::unique_ptr<MTInProxyStream>& input, std::unique_ptr<MTOutStringStream>& output)
{
    std::lock_guard guard(RunLock);
    HasErrorValue = false;
    const MTRunningOptions& options = gRunningOptions;
    if (options.SourceFiles.empty())
        RaiseNotValid("Source file does not specified!");
    for (const std::string& source : options.SourceFiles)
    {
        if (!IsExistingFile(source))
            RaiseNotValid(source + " : Source file does not exists!");
        // The same file by another name (a link, "./a" for "a") would be overwritten as well.
        if (source == options.DestFile || IsSameFile(source, options.DestFile))
            RaiseNotValid(source + " : Source and destination files should be different!");
    }
    if (options.DestFile.empty())
        RaiseNotValid("Destination file does not specified!");
    if (Pool->GetThreadCount() < 1)
        RaiseNotValid("Number of threads should be greater than zero!");
    if (gProxySettings.CheckerUrl.empty())
        RaiseNotValid("Can't test proxies - this proxy type now doesn't supported! Try to update program "
                      "from web site " +
                      std::string(MakerWebSite()));
    if (Terminated())
        RaiseNotValid("");

    // Held at once, so that the reserved file is deleted whatever happens next; the conversion
    // deletes it itself when it fails.
    TempReservation = ReserveTempFile(options.DestFile);
    TempFile = TempReservation->Name();
    std::string converted;
    try
    {
        // A stop ends a wait on a slow source (a pipe) at once.
        ConvertSourceFiles(options.SourceFiles, TempFile, cmByExtension, converted, TerminatedSignal());
    }
    catch (const ENotValid&)
    {
        DeleteTempFile();
        throw;
    }

    input = std::make_unique<MTInProxyStream>();
    output = std::make_unique<MTOutStringStream>();
    input->SetCapacity(250);
    // The candidates are read from the file the conversion wrote, never from one that somebody
    // put in its place meanwhile.
    if (converted != TempFile || !TempReservation->IsNamed() || !input->Open(TempFile) ||
        !TempReservation->IsNamed())
        RaiseNotValid("Can't open source file!");
    if (!output->Open(options.DestFile))
        RaiseNotValid("Can't open destination file for writing!");
    if (!input->FillBuffer())
        RaiseNotValid("Source file hasn't proxies to check! Please use format host:port");
    if (Terminated())
        RaiseNotValid("");
    Pool->InputStream = input.get();
    Pool->OutputStream = output.get();
    Pool->KeepRecords = options.UsesRecords();
}

void MTMainThread::RunPool()
{
    // A worker that finishes cuts the poll's sleep short, so the clean-up starts as soon as the
    // last one has ended rather than at the next tick. Taking the lock orders the wake after
    // a test that still found the worker running, so it cannot be lost.
    Pool->OnWorkerFinished = [this] {
        {
            std::lock_guard guard(StopLock);
        }
        StopWake.notify_all();
    };
    Pool->CreateThreads();
    const std::size_t made = Pool->WorkerCount();
    const auto wanted = static_cast<std::size_t>(Pool->GetThreadCount());
    if (made < wanted && !Terminated())
    {
        // The system refused threads for longer than the pool waits: check with those there are.
        if (made == 0)
        {
            KeepDestination = true;
            RaiseNotValid("Can't create check threads!");
        }
        RecordFirst("Can't create all check threads! Only " + std::to_string(made) + " of " +
                    std::to_string(wanted) + " checked the proxies.");
    }
    Pool->StartAll();
    std::unique_lock guard(StopLock);
    while (!Pool->AllFinished() && !Terminated())
        StopWake.wait_for(guard, PollInterval, [this] { return StopRequested || Pool->AllFinished(); });
}

void MTMainThread::CleanUp(std::unique_ptr<MTInProxyStream>& input,
                           std::unique_ptr<MTOutStringStream>& output)
{
    // Every worker has ended before a stream is closed.
    Pool->WaitForAll();
    {
        std::lock_guard guard(RunLock);
        if (input)
        {
            // A read failure of the candidate file is reported, not taken for its end: the
            // stream's state is reset after every read-ahead, its file's state is not.
            input->Close();
            const MTStreamState read = input->GetFileState();
            if (!HasErrorValue && (!ClosedCleanly(*input) || (read != ssOk && read != ssEnd)))
                SetError("Can't close source file!");
        }
        if (!DeleteTempFile())
            SetError("Can't delete temporary file!");
        // The stream stays alive (the pool may still refer to it) but writes nothing.
        if (output && KeepDestination)
            output->Abandon();
        if (output && !KeepDestination)
        {
            // The lines are sorted while they wait to be written, so that the destination
            // changes once, from the previous list to the finished one. SortFile would order
            // the written file the same way.
            bool sorted = true;
            const MTRunningOptions& options = gRunningOptions;
            const bool sort = !HasErrorValue && options.SortRemoveDupes;
            if (options.UsesRecords())
            {
                // The records of the accepted lines take the lines' place, filtered, sorted by
                // the same rules and written in the chosen format.
                std::vector<MTGoodProxy> rows = Pool->TakeGoodProxies();
                FilterGoodProxies(rows, options.Countries, options.MaxLatencyMs);
                try
                {
                    if (sort)
                        SortGoodProxies(rows, options.SortByLatency);
                }
                catch (const std::exception&)
                {
                    sorted = false;
                }
                std::vector<std::string> rendered = RenderGoodProxies(rows, options.Format, options.TypeName);
                output->EditLines([&rendered](std::deque<std::string>& lines) {
                    lines.assign(std::make_move_iterator(rendered.begin()), std::make_move_iterator(rendered.end()));
                });
            }
            else if (sort)
            {
                try
                {
                    output->EditLines([](std::deque<std::string>& lines) { SortLines(lines, true); });
                }
                catch (const std::exception&)
                {
                    sorted = false;
                }
            }
            output->Close();
            if (!HasErrorValue && !ClosedCleanly(*output))
                SetError("Can't close destination file!");
            if (!HasErrorValue && !sorted)
                SetError("Can't sort and remove duplicates!");
        }
    }
    CallFrontEnd(&MTRunFrontEnd::ShowStatusChecking);

    std::unique_ptr<MTProxyCheckThreadList> pool;
    std::unique_ptr<MTProxyTest> test;
    {
        std::lock_guard guard(RunLock);
        std::lock_guard stopGuard(StopLock);
        Pool->InputStream = nullptr;
        Pool->OutputStream = nullptr;
        pool = std::move(Pool);
        test = std::move(Test);
    }
    // From here both counters answer 0.
    try
    {
        pool.reset();
        test.reset();
        input.reset();
        output.reset();
    }
    catch (...)
    {}
    if (HasError())
        Synchronize([this] { ShowError(); });
    CallFrontEnd(&MTRunFrontEnd::ResetAfterRun);
}

void MTMainThread::StopPoolAfterFailure()
{
    try
    {
        Stop();
        if (Pool)
        {
            Pool->WaitForAll();
            std::lock_guard guard(RunLock);
            Pool->InputStream = nullptr;
            Pool->OutputStream = nullptr;
        }
    }
    catch (...)
    {}
}

void MTMainThread::CallFrontEnd(void (MTRunFrontEnd::*call)())
{
    if (FrontEnd != nullptr)
        Synchronize([this, call] { (FrontEnd->*call)(); });
}

MTMainThreadRef::~MTMainThreadRef()
{
    reset();
}

void MTMainThreadRef::reset(MTMainThread* controller)
{
    MTMainThread* old = Current.load();
    if (old == controller)
        return;
    // The old controller stays reachable until its run, and so every worker, has ended.
    delete old;
    Current.store(controller);
}

} // namespace tollmarsh
