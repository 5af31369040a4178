#include "service/Metrics.h"

#include <sstream>

namespace tollmarsh
{

void MTMetrics::CountCheck(MTProxyType type, bool tried, bool classFound, double seconds)
{
    TypeCounters& t = Types[static_cast<std::size_t>(type)];
    if (!tried)
        ++t.NotTried;
    else if (classFound)
        ++t.Class;
    else
        ++t.NoClass;
    for (std::size_t i = 0; i < kBuckets.size(); ++i)
    {
        if (seconds <= kBuckets[i])
            ++t.Buckets[i];
    }
    t.Sum += seconds;
    ++t.Count;
}

void MTMetrics::CountRefusal(const std::string& reason)
{
    ++Refusals[reason];
}

std::string MTMetrics::Render(int inflight, bool ready) const
{
    std::ostringstream out;
    out << "# HELP tollmarsh_checks_total Answered checks by type and result.\n"
           "# TYPE tollmarsh_checks_total counter\n";
    for (MTProxyType type : kAllProxyTypes)
    {
        const TypeCounters& t = Types[static_cast<std::size_t>(type)];
        const char* name = ProxyTypeName(type);
        out << "tollmarsh_checks_total{type=\"" << name << "\",result=\"class\"} " << t.Class << '\n'
            << "tollmarsh_checks_total{type=\"" << name << "\",result=\"noclass\"} " << t.NoClass << '\n'
            << "tollmarsh_checks_total{type=\"" << name << "\",result=\"nottried\"} " << t.NotTried << '\n';
    }
    out << "# HELP tollmarsh_check_duration_seconds Time from request to answer of a check.\n"
           "# TYPE tollmarsh_check_duration_seconds histogram\n";
    for (MTProxyType type : kAllProxyTypes)
    {
        const TypeCounters& t = Types[static_cast<std::size_t>(type)];
        const char* name = ProxyTypeName(type);
        for (std::size_t i = 0; i < kBuckets.size(); ++i)
            out << "tollmarsh_check_duration_seconds_bucket{type=\"" << name << "\",le=\"" << kBuckets[i]
                << "\"} " << t.Buckets[i] << '\n';
        out << "tollmarsh_check_duration_seconds_bucket{type=\"" << name << "\",le=\"+Inf\"} " << t.Count
            << '\n'
            << "tollmarsh_check_duration_seconds_sum{type=\"" << name << "\"} " << t.Sum << '\n'
            << "tollmarsh_check_duration_seconds_count{type=\"" << name << "\"} " << t.Count << '\n';
    }
    out << "# HELP tollmarsh_checks_in_flight Checks running now.\n# TYPE tollmarsh_checks_in_flight gauge\n"
        << "tollmarsh_checks_in_flight " << inflight << '\n'
        << "# HELP tollmarsh_refusals_total Check requests answered 503, by reason.\n"
           "# TYPE tollmarsh_refusals_total counter\n";
    for (const char* reason : {"inflight", "client", "target", "draining", "selftest"})
    {
        const auto it = Refusals.find(reason);
        out << "tollmarsh_refusals_total{reason=\"" << reason << "\"} "
            << (it == Refusals.end() ? 0 : it->second) << '\n';
    }
    out << "# HELP tollmarsh_guard_refusals_total Connections to targets the guard refused.\n"
           "# TYPE tollmarsh_guard_refusals_total counter\n"
        << "tollmarsh_guard_refusals_total " << GuardRefusals << '\n'
        << "# HELP tollmarsh_ready Whether the last judge self-test passed.\n# TYPE tollmarsh_ready gauge\n"
        << "tollmarsh_ready " << (ready ? 1 : 0) << '\n';
    return out.str();
}

} // namespace tollmarsh
