// Feeds arbitrary bytes to the parsing the checking service does itself: the request target
// and its check query, and the header lines the judge classifies. The first line is the
// target; every further line is a "Name: value" header as the judge would record it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/TextUtils.h"
#include "service/AddressGuard.h"
#include "service/AnswerPage.h"
#include "service/CheckQuery.h"
#include "service/JudgeClassify.h"

namespace
{

using namespace tollmarsh;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool PlainHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto firstEnd = input.find('\n');
    const std::string_view target = input.substr(0, firstEnd);

    const MTRequestTarget split = SplitTarget(target);
    Require(split.Path.size() + split.Query.size() <= target.size());
    const MTCheckQuery query = ParseCheckQuery(split.Query);
    Require(query.TimeoutSeconds >= kMinCheckTimeout && query.TimeoutSeconds <= kMaxCheckTimeout);
    if (query.Problem.empty())
    {
        // A usable query names a plain host that cannot carry markup or a marker.
        Require(!query.Host.empty() && query.Host.size() <= 253);
        for (char c : query.Host)
            Require(PlainHostChar(c));
        Require(query.Port >= 1 && query.Port <= 65535);
    }
    else
        Require(query.Host.empty() && query.Port == 0);
    Require(PercentDecode(split.Query).size() <= split.Query.size());

    // The page of any query holds no class marker unless a flag says so.
    MTCheckReport report;
    report.Query = query;
    report.NotTried = std::string(target);
    const std::string page = RenderAnswerPage(report);
    Require(page.find(kTestingMarker) != std::string::npos);
    const std::string upper = UpperStr(page);
    for (std::uint8_t flag : {pfHttp, pfAnonymous, pfHighAnonymous, pfHttps, pfSocks4, pfSocks5})
        Require(FindStr(upper, UpperStr(ClassMarker(flag))) == 0);

    std::vector<MTHeader> headers;
    std::string_view rest =
        firstEnd == std::string_view::npos ? std::string_view() : input.substr(firstEnd + 1);
    while (!rest.empty() && headers.size() < 64)
    {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        // Tokens come out unwrapped, and the guard decides every address.
        for (const MTIpAddress& token : AddressTokens(headers.back().second))
        {
            Require(UnwrapIpAddress(token) == token);
            (void)GuardTarget(MTGuardSettings{}, token, 80);
        }
    }
    const MTIpAddress own = *ParseIpAddress("198.51.100.20");
    const MTAnonymity anonymity = ClassifyJudgeRequest(headers, {"Host", "User-Agent", "Accept"}, {own});
    if (headers.empty())
        Require(anonymity == MTAnonymity::HighAnonymous);
    if (const auto address = ParseIpAddress(target))
        Require(ParseIpAddress(FormatIpAddress(*address)) == address);
    return 0;
}
