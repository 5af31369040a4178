#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Thread.h"
#include "run/GoodProxy.h"

namespace tollmarsh
{

/// The most check workers a run is given from a configuration's proposal: enough for any
/// service, few enough that every one of them can be created. Both front ends cap `MaxThreads`
/// with it.
inline constexpr std::int32_t kMaxProposedThreads = 1024;

class MTInProxyStream;
class MTOutStringStream;
class MTProxyCheckThreadList;
class MTProxyTest;
class MTReservedFile;
class MTRunFrontEnd;

/// The options of one run, filled by the front end before it creates the run controller and
/// read by the controller; not changed while a run lasts. A plain value.
class MTRunningOptions
{
public:
    /// The source file names, in the order of the front end's list.
    std::vector<std::string> SourceFiles;
    /// The destination file name (the window stores a full path).
    std::string DestFile;
    /// Sort the destination file and remove duplicate lines at the end of the run.
    bool SortRemoveDupes = false;
    /// The number of check workers.
    std::int32_t NumThreads = 0;
    /// How the destination is written; Lines is the good-proxy lines and nothing else.
    MTOutputFormat Format = MTOutputFormat::Lines;
    /// With SortRemoveDupes: order by latency (fastest first) instead of by line.
    bool SortByLatency = false;
    /// Keep only proxies whose exit is in one of these countries (upper-case ISO codes);
    /// empty: any.
    std::vector<std::string> Countries;
    /// Keep only proxies answering within this many milliseconds; unset: any.
    std::optional<std::int64_t> MaxLatencyMs;
    /// The run's proxy type as the configuration names it ("socks"), written into JSON and CSV.
    std::string TypeName;

    /// Whether the destination is made from the records of the good proxies rather than from
    /// their lines alone (another format, a latency order or a filter).
    bool UsesRecords() const
    {
        return Format != MTOutputFormat::Lines || SortByLatency || !Countries.empty() || MaxLatencyMs.has_value();
    }
};

/// The options of the current run, alive for the whole program.
extern MTRunningOptions gRunningOptions;

/// The run controller: in its own thread it validates gRunningOptions and gProxySettings, converts
/// the sources into a temporary file "~prx<N>.tmp" beside the destination, runs the pool of check
/// workers over it, writes the good-proxy lines to the destination (sorted without duplicates
/// when chosen), deletes the temporary file and hands the outcome to the front end through
/// Synchronize (ShowStatusChecking, ShowError when a message is stored, ResetAfterRun).
///
/// Threads: the front end's thread constructs it (after filling the options), resumes it, calls
/// Stop, GetCheckedCount, GetGoodCount and DeleteTempFile, and destroys it; workers call SetError
/// through gMainThread. RunLock (recursive) guards the pool reference, the temporary file and the
/// error slot; it is never held while waiting for another thread.
///
/// Example (a front end):
///     gRunningOptions.SourceFiles = {"list.txt"}; gRunningOptions.DestFile = "/tmp/good.txt";
///     gRunningOptions.SortRemoveDupes = true; gRunningOptions.NumThreads = 3;
///     gMainThread.reset(new MTMainThread(&frontEnd));
///     gMainThread->SetPriority(MTThreadPriority::tpLower);
///     gMainThread->Resume();
class MTMainThread : public MTThread
{
public:
    /// Creates the controller suspended with a new shared test and a pool of
    /// gRunningOptions.NumThreads workers. `frontEnd` (not owned, may be null: nothing is shown)
    /// receives the end-of-run calls. Front end's thread.
    explicit MTMainThread(MTRunFrontEnd* frontEnd = nullptr);
    /// Stops the run and waits until its thread has ended (the run's clean-up included), then
    /// clears gRunningOptions.SourceFiles and DestFile. Front end's thread; the front end must
    /// keep serving Synchronize while this waits.
    ~MTMainThread() override;

    /// Asks the run to end: aborts the shared test, terminates the controller and stops the pool.
    /// The clean-up still runs, so the good proxies found so far are written. Any thread; returns
    /// at once.
    void Stop();
    /// Proxy lines handed to the workers so far; 0 while no stream is attached. Any thread.
    std::int32_t GetCheckedCount();
    /// Good-proxy lines accepted so far; 0 while no stream is attached. Any thread.
    std::int32_t GetGoodCount();
    /// Both counters as GetCheckedCount and GetGoodCount give them, without waiting: false, and
    /// nothing set, while another thread holds RunLock (the controller preparing the input, which
    /// may wait on a slow source, or finishing the run). Any thread; for a front end's timer.
    bool TryGetCounts(std::int32_t& checked, std::int32_t& good);
    /// Stores `text` as the run's message, replacing any earlier one. Any thread.
    void SetError(const std::string& text);
    /// Deletes the temporary file, if there is one, and forgets its name; false only when a
    /// deletion was tried and failed. Any thread.
    bool DeleteTempFile();
    /// Shows the stored message through the front end. UI thread (the controller Synchronizes it).
    void ShowError();

    /// Whether a message is stored. Any thread.
    bool HasError() const;
    /// The stored message (empty when none). Any thread.
    std::string ErrorText() const;
    /// The temporary file's path, empty when there is none. Any thread.
    std::string TempFileName() const;

    /// How long the controller sleeps between two looks at the workers; 500 ms unless changed.
    /// Set before Resume. A Stop ends the sleep at once, and so does a worker that finishes.
    void SetPollInterval(std::chrono::milliseconds interval) { PollInterval = interval; }
    /// The test shared by the run's workers, for settings made before Resume; null after the run.
    MTProxyTest* GetTest() const { return Test.get(); }
    /// The run's pool of workers, for settings made before Resume; null after the run.
    MTProxyCheckThreadList* GetPool() const { return Pool.get(); }

protected:
    void Execute() override;

private:
    void RecordFirst(const std::string& text);
    void Setup(std::unique_ptr<MTInProxyStream>& input, std::unique_ptr<MTOutStringStream>& output);
    void RunPool();
    void CleanUp(std::unique_ptr<MTInProxyStream>& input, std::unique_ptr<MTOutStringStream>& output);
    void StopPoolAfterFailure();
    void CallFrontEnd(void (MTRunFrontEnd::*call)());

    mutable std::recursive_mutex RunLock;
    std::string TempFile;
    // Keeps the temporary file open from its creation to its deletion, so that only this very
    // file is ever deleted.
    std::unique_ptr<MTReservedFile> TempReservation;
    // Set when the run ends before any check could start (a stop during the setup, no worker):
    // the destination then keeps its previous contents instead of an empty list.
    bool KeepDestination = false;
    std::unique_ptr<MTProxyCheckThreadList> Pool;
    std::unique_ptr<MTProxyTest> Test;
    bool HasErrorValue = false;
    std::string ErrorTextValue;

    MTRunFrontEnd* FrontEnd = nullptr;
    std::chrono::milliseconds PollInterval{500};
    // Guards the Pool and Test objects against Stop while the clean-up releases them; held only
    // for calls that return at once.
    std::mutex StopLock;
    std::condition_variable StopWake;
    bool StopRequested = false;
};

/// Holds the controller of the latest run (or none) and owns it. Workers reach the controller
/// through it while the front end's thread replaces it; the old controller is destroyed (its
/// run ended and its threads joined) before the reference moves on, so a worker never sees a
/// controller that is being freed.
class MTMainThreadRef
{
public:
    MTMainThreadRef() = default;
    /// Destroys the held controller.
    ~MTMainThreadRef();
    MTMainThreadRef(const MTMainThreadRef&) = delete;
    MTMainThreadRef& operator=(const MTMainThreadRef&) = delete;

    /// The held controller or null. Any thread.
    MTMainThread* get() const { return Current.load(); }
    MTMainThread* operator->() const { return Current.load(); }
    explicit operator bool() const { return Current.load() != nullptr; }
    /// Destroys the held controller (waiting for its run to end), then holds `controller`.
    /// Front end's thread. The old controller's destructor clears gRunningOptions.SourceFiles and
    /// DestFile, so release it (`reset()`) before filling the options for the next run; in
    /// `reset(new MTMainThread(...))` the new controller is made before the old one goes.
    void reset(MTMainThread* controller = nullptr);

private:
    std::atomic<MTMainThread*> Current{nullptr};
};

/// The controller of the latest run, or none.
extern MTMainThreadRef gMainThread;

/// The folder of `destFile` + "~prx<N>.tmp" for the first N from 0 to 9998 whose name is free;
/// the file is created empty there (exclusively, mode 0600, not through a symbolic link) so that
/// the name stays reserved. Raises ENotValid "Can't create temporary file!" when no name is free
/// or the file cannot be created. Any thread.
std::string MakeTempFileName(const std::string& destFile);

/// As MakeTempFileName, but the file stays open and held: deleting the returned object deletes
/// the file (only while its name still refers to it). Any thread.
std::unique_ptr<MTReservedFile> ReserveTempFile(const std::string& destFile);

/// Whether `a` and `b` name one existing file, by whatever names (links, "./a" and "a"):
/// the same device and inode. Any thread.
bool IsSameFile(const std::string& a, const std::string& b);

/// Reads `sourceFile` as lines (ended by CR LF, CR or LF), sorts them when `sorted` (ascending,
/// the user's locale, letter case ignored; with `removeDuplicates` the first of lines equal
/// apart from case is kept) and writes them to `destFile`, created anew, each followed by CR LF.
/// The whole source is read before the destination is written, so both may be one file; the
/// destination keeps its previous contents until the new ones are complete (MTTextFile::
/// OpenReplace). False on any failure. Any thread.
bool SortFile(const std::string& sourceFile, const std::string& destFile, bool sorted, bool removeDuplicates);

/// Sorts `lines` as SortFile sorts the lines of a file (ascending, the user's locale, letter
/// case ignored, equal lines in their order), keeping only the first of equal lines when
/// `removeDuplicates`. Throws what the collation throws. Any thread.
void SortLines(std::deque<std::string>& lines, bool removeDuplicates);

/// The maker's web site address named in the run's messages.
std::string_view MakerWebSite();

} // namespace tollmarsh
