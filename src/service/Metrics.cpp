/*
 * Keeps the service's counters under one mutex and renders them as Prometheus text. Each Count
 * method takes the lock and bumps one counter or map entry, keyed by proxy type, reason, status or
 * country. Render takes the same lock, so one scrape sees every counter at one moment. It writes
 * each family with its HELP and TYPE lines and adds the gauges the caller read from its loop. For
 * families with a fixed label list, names never counted are written as 0, so those series are
 * there from the first scrape. When an instance name was set, the finished text goes through
 * WithLabel.
 */
#include "service/Metrics.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <vector>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

void MTMetrics::CountCheck(MTProxyType type, bool tried, bool classFound, double seconds)
{
    const std::lock_guard<std::mutex> hold(Lock);
    // The enum's value indexes Types directly; Render walks the same array through kAllProxyTypes.
    TypeCounters& t = Types[static_cast<std::size_t>(type)];
    if (!tried)
        ++t.NotTried;
    else if (classFound)
        ++t.Class;
    else
        ++t.NoClass;
    // The buckets are cumulative, as the histogram format asks. A 0.3 s check counts in 0.5, 1,
    // 2.5 and every bucket up to 30, but not in 0.25. A check longer than 30 s lands in no bucket
    // and only in Count, which Render writes as the +Inf bucket.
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
    const std::lock_guard<std::mutex> hold(Lock);
    ++Refusals[reason];
    // A refusal also counts as an error answer with status 503 and the same reason, so it shows in
    // both families.
    ++ErrorAnswers[{503, reason}];
}

void MTMetrics::CountCountry(const std::string& country)
{
    const std::lock_guard<std::mutex> hold(Lock);
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Only exactly two ASCII letters pass. "de" and "DE" both end up as DE; "", "D1" and "DEU"
    // count as unknown.
    if (country.size() != 2 || !letter(country[0]) || !letter(country[1]))
    {
        ++UnknownCountry;
        return;
    }
    std::string code = country;
    for (char& c : code)
        c = AsciiUpper(c);
    ++Countries[code];
}

void MTMetrics::CountErrorAnswer(int status, const std::string& reason)
{
    const std::lock_guard<std::mutex> hold(Lock);
    ++ErrorAnswers[{status, reason}];
}

void MTMetrics::CountConnection(bool accepted, const std::string& refusedBy)
{
    const std::lock_guard<std::mutex> hold(Lock);
    // `refusedBy` is read only for a refused connection; it keys ConnectionsRefused, which Render
    // reads for total, client, judge and metrics.
    if (accepted)
        ++ConnectionsAccepted;
    else
        ++ConnectionsRefused[refusedBy];
}

void MTMetrics::CountJudgeRefusal(const std::string& fault)
{
    const std::lock_guard<std::mutex> hold(Lock);
    ++JudgeRefusals[fault];
}

void MTMetrics::CountRecordRejected(const std::string& fault)
{
    const std::lock_guard<std::mutex> hold(Lock);
    ++RecordsRejected[fault];
}

void MTMetrics::SetInstance(const std::string& name)
{
    const std::lock_guard<std::mutex> hold(Lock);
    Instance = name;
}

std::string WithLabel(const std::string& text, const std::string& label, const std::string& value)
{
    // The value is escaped as label values need it: a backslash becomes two, a quote gets a
    // backslash in front, and a newline becomes the two characters \n.
    std::string escaped;
    for (char c : value)
    {
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    const std::string pair = label + "=\"" + escaped + "\"";
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t start = 0;
    while (start < text.size())
    {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const auto brace = line.find('{');
        const auto blank = line.find(' ');
        // Comment lines, empty lines and lines with no blank are copied unchanged. A sample line
        // is a name, optionally with labels in braces, then a blank and the value.
        if (line.empty() || line.front() == '#' || blank == std::string_view::npos)
            out += line;
        else if (brace != std::string_view::npos && brace < blank)
        {
            out += line.substr(0, brace + 1);
            out += pair;
            out += ',';
            out += line.substr(brace + 1);
        }
        else
        {
            // A sample with no labels, a 1, becomes a{instance="x"} 1; the blank and the value are
            // kept as they were.
            out += line.substr(0, blank);
            out += '{';
            out += pair;
            out += '}';
            out += line.substr(blank);
        }
        // Every output line ends in a newline, even when the last input line had none. A trailing
        // newline in `text` adds no empty line, because the loop stops once start reaches the end.
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string MTMetrics::Number(double value)
{
    char buffer[64];
    // to_chars with no format gives the shortest text that reads back as the same double: 0.1
    // prints as 0.1 and 1 as 1. If the conversion reports an error, the result is NaN.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

std::string MTMetrics::Render(const Gauges& gauges) const
{
    const std::lock_guard<std::mutex> hold(Lock);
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
            out << "tollmarsh_check_duration_seconds_bucket{type=\"" << name << "\",le=\""
                << Number(kBuckets[i]) << "\"} " << t.Buckets[i] << '\n';
        // The +Inf bucket is always Count, because every check falls under infinity, including
        // those above 30 s that no finite bucket took.
        out << "tollmarsh_check_duration_seconds_bucket{type=\"" << name << "\",le=\"+Inf\"} " << t.Count
            << '\n'
            << "tollmarsh_check_duration_seconds_sum{type=\"" << name << "\"} " << Number(t.Sum) << '\n'
            << "tollmarsh_check_duration_seconds_count{type=\"" << name << "\"} " << t.Count << '\n';
    }
    out << "# HELP tollmarsh_checks_in_flight Checks running now.\n# TYPE tollmarsh_checks_in_flight gauge\n"
        << "tollmarsh_checks_in_flight " << gauges.Inflight << '\n'
        << "# HELP tollmarsh_checks_queued Checks waiting for a slot of their proxy's address.\n"
           "# TYPE tollmarsh_checks_queued gauge\n"
        << "tollmarsh_checks_queued " << gauges.QueuedChecks << '\n'
        << "# HELP tollmarsh_connections_open Client connections open now.\n"
           "# TYPE tollmarsh_connections_open gauge\n"
        << "tollmarsh_connections_open " << gauges.OpenConnections << '\n'
        << "# HELP tollmarsh_connections_total Client connections, taken or closed at once by a limit.\n"
           "# TYPE tollmarsh_connections_total counter\n"
        << "tollmarsh_connections_total{result=\"accepted\"} " << ConnectionsAccepted << '\n';
    // A fixed label list, so a limit that never refused anything is still written, as 0.
    for (const char* limit : {"total", "client", "judge", "metrics"})
    {
        const auto it = ConnectionsRefused.find(limit);
        out << "tollmarsh_connections_total{result=\"refused\",limit=\"" << limit << "\"} "
            << (it == ConnectionsRefused.end() ? 0 : it->second) << '\n';
    }
    out << "# HELP tollmarsh_accept_failures_total Connections the listener could not take (e.g. no "
           "descriptor).\n"
           "# TYPE tollmarsh_accept_failures_total counter\n"
        << "tollmarsh_accept_failures_total " << AcceptFailures << '\n'
        << "# HELP tollmarsh_error_answers_total Answers that are no check's result, by status and reason.\n"
           "# TYPE tollmarsh_error_answers_total counter\n";
    // Only the keys counted appear, in map order: by status, then by reason.
    for (const auto& [key, count] : ErrorAnswers)
        out << "tollmarsh_error_answers_total{status=\"" << key.first << "\",reason=\"" << key.second
            << "\"} " << count << '\n';
    out << "# HELP tollmarsh_refusals_total Check requests answered 503, by reason.\n"
           "# TYPE tollmarsh_refusals_total counter\n";
    for (const char* reason : {"inflight", "client", "draining", "selftest", "local", "stopping"})
    {
        const auto it = Refusals.find(reason);
        out << "tollmarsh_refusals_total{reason=\"" << reason << "\"} "
            << (it == Refusals.end() ? 0 : it->second) << '\n';
    }
    // A bounded label set whatever the databases hold: the busiest countries, the rest summed.
    std::vector<std::pair<std::string, std::uint64_t>> countries(Countries.begin(), Countries.end());
    std::stable_sort(countries.begin(), countries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::uint64_t other = 0;
    // The loop runs only when more than kTopCountries countries were counted; otherwise other
    // stays 0.
    for (std::size_t i = kTopCountries; i < countries.size(); ++i)
        other += countries[i].second;
    countries.resize(std::min(countries.size(), kTopCountries));
    out << "# HELP tollmarsh_working_proxies_by_country_total Checks that found a class, by the "
           "country of the exit address (busiest countries, then other and unknown).\n"
           "# TYPE tollmarsh_working_proxies_by_country_total counter\n";
    for (const auto& [code, count] : countries)
        out << "tollmarsh_working_proxies_by_country_total{country=\"" << code << "\"} " << count << '\n';
    out << "tollmarsh_working_proxies_by_country_total{country=\"other\"} " << other << '\n'
        << "tollmarsh_working_proxies_by_country_total{country=\"unknown\"} " << UnknownCountry << '\n';
    out << "# HELP tollmarsh_guard_refusals_total Connections to targets the guard refused.\n"
           "# TYPE tollmarsh_guard_refusals_total counter\n"
        << "tollmarsh_guard_refusals_total " << GuardRefusals << '\n'
        << "# HELP tollmarsh_ready Whether the last judge self-test passed.\n# TYPE tollmarsh_ready gauge\n"
        << "tollmarsh_ready " << (gauges.Ready ? 1 : 0) << '\n'
        << "# HELP tollmarsh_public_path_ok Whether the judge answered at the public addresses at the last "
           "self-test.\n# TYPE tollmarsh_public_path_ok gauge\n"
        << "tollmarsh_public_path_ok " << (gauges.PublicPath ? 1 : 0) << '\n'
        << "# HELP tollmarsh_judge_refusals_total Judge requests whose nonce was not this deployment's, "
           "by fault.\n# TYPE tollmarsh_judge_refusals_total counter\n";
    for (const char* fault : {"forged", "malformed", "wrong_door"})
    {
        const auto it = JudgeRefusals.find(fault);
        out << "tollmarsh_judge_refusals_total{fault=\"" << fault << "\"} "
            << (it == JudgeRefusals.end() ? 0 : it->second) << '\n';
    }
    out << "# HELP tollmarsh_judge_records_rejected_total Sealed records back through a proxy that did not "
           "verify, by fault.\n# TYPE tollmarsh_judge_records_rejected_total counter\n";
    for (const char* fault : {"forged", "malformed"})
    {
        const auto it = RecordsRejected.find(fault);
        out << "tollmarsh_judge_records_rejected_total{fault=\"" << fault << "\"} "
            << (it == RecordsRejected.end() ? 0 : it->second) << '\n';
    }
    // The instance label is added after rendering, so every sample of every family carries it with
    // no change to the code above.
    return Instance.empty() ? out.str() : WithLabel(out.str(), "instance", Instance);
}

} // namespace tollmarsh
