#include "net/CheckerFailover.h"

#include <algorithm>
#include <utility>

namespace tollmarsh
{

namespace
{

bool Holds(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

MTCheckerFailover::MTCheckerFailover() : Generator(std::random_device{}()) {}

std::string MTCheckerFailover::InUse(const std::string& picked, const std::vector<std::string>& candidates)
{
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Started || picked != Picked)
    {
        Started = true;
        Picked = picked;
        Current = picked;
        Candidates = candidates;
        Failed.clear();
    }
    return Current;
}

std::string MTCheckerFailover::MoveOn(const std::string& failed)
{
    const std::lock_guard<std::mutex> guard(Lock);
    // Several tests meet the same lost URL at about the same time; the first one moves the
    // run, the others follow it there instead of judging the new URL by the old one's failure.
    if (failed != Current)
        return Holds(Failed, Current) ? std::string() : Current;
    if (!Holds(Failed, failed))
        Failed.push_back(failed);

    std::vector<const std::string*> left;
    for (const std::string& candidate : Candidates)
    {
        if (!candidate.empty() && !Holds(Failed, candidate) &&
            std::none_of(left.begin(), left.end(),
                         [&candidate](const std::string* url) { return *url == candidate; }))
        {
            left.push_back(&candidate);
        }
    }
    if (left.empty())
        return std::string();
    const auto count = static_cast<std::uint32_t>(left.size());
    std::uint32_t index = 0;
    if (Chooser)
        index = std::min(Chooser(count), count - 1);
    else
        index = std::uniform_int_distribution<std::uint32_t>(0, count - 1)(Generator);
    Current = *left[index];
    return Current;
}

void MTCheckerFailover::SetChooser(ChooseIndex chooser)
{
    const std::lock_guard<std::mutex> guard(Lock);
    Chooser = std::move(chooser);
}

} // namespace tollmarsh
