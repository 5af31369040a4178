#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace tollmarsh
{

/// Which checking URL a run's tests send their requests to, and where the run goes when that
/// URL stops answering: to another URL of the run's proxy type that has not failed yet, chosen
/// at random, so that the users of a lost instance spread over the instances left instead of
/// all landing on the next one. A URL that failed is not tried again in the same run.
///
/// One instance per run, inside the run's MTProxyTest; every check worker calls it at the same
/// time (one lock, held only for a look at the lists). It makes no request itself: the caller
/// decides that a URL failed (no answer carrying the testing marker after its tries).
///
/// Example:
///     MTCheckerFailover failover;
///     std::string url = failover.InUse(picked, allOfTheType);  // picked
///     url = failover.MoveOn(url);                              // another one, or "" at the end
class MTCheckerFailover
{
public:
    /// Chooses an index from 0..count − 1 (count ≥ 1).
    using ChooseIndex = std::function<std::uint32_t(std::uint32_t count)>;

    MTCheckerFailover();

    /// The URL the next request goes to. `picked` is the URL chosen for the run, `candidates`
    /// every URL the configuration offers for its type (`picked` may or may not be among them).
    /// The first call, and any call with another `picked` (the settings of a new run), start
    /// over from `picked` with no URL failed; later calls give the URL the run has moved to.
    /// Once every URL has failed it keeps giving the last one, so each later test still makes
    /// its own tries before giving up. Any thread.
    std::string InUse(const std::string& picked, const std::vector<std::string>& candidates);

    /// Reports that `failed` brought no genuine answer after its tries and returns the URL to
    /// go on with: the one in use when another test has already moved the run away from
    /// `failed`; otherwise a candidate that has not failed, which becomes the one in use; the
    /// empty text when none is left (the test gives up). Any thread.
    std::string MoveOn(const std::string& failed);

    /// Replaces the random choice among the URLs left (for tests). Call before the tests start.
    void SetChooser(ChooseIndex chooser);

private:
    std::mutex Lock;
    bool Started = false;
    std::string Picked;
    std::string Current;
    std::vector<std::string> Candidates;
    std::vector<std::string> Failed;
    ChooseIndex Chooser;
    std::minstd_rand Generator;
};

} // namespace tollmarsh
