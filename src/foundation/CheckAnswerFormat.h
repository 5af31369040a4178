#pragma once

#include <cstdint>
#include <string_view>

/// The answer format the checking service writes and the program reads: the class flags, the
/// marker texts that stand for them, the details block and the class words of its lines.
/// Both sides include this header, so neither can change the format alone. Plain constants
/// and pure functions; any thread.
namespace tollmarsh
{

/// The class flags of a proxy: a set of these bits, 0 when no class was found.
using MTProxyFlags = std::uint8_t;
inline constexpr MTProxyFlags pfHttp = 0x01;
inline constexpr MTProxyFlags pfAnonymous = 0x02;
inline constexpr MTProxyFlags pfHighAnonymous = 0x04;
inline constexpr MTProxyFlags pfHttps = 0x08;
inline constexpr MTProxyFlags pfSocks4 = 0x40;
inline constexpr MTProxyFlags pfSocks5 = 0x80;

/// Every class flag, in the order an answer page lists their markers.
inline constexpr MTProxyFlags kAllClassFlags[] = {pfHttp,  pfAnonymous, pfHighAnonymous,
                                                  pfHttps, pfSocks4,    pfSocks5};

/// Present in every genuine answer, and in no other. The program reads every marker without
/// regard to letter case.
inline constexpr const char* kTestingMarker = "Brannoch: testing proxy";

/// The marker text of one class flag (a single bit of kAllClassFlags); empty for anything
/// else. Every marker holds a colon.
const char* ClassMarker(MTProxyFlags flag);

/// Open and close the machine-readable details block of a genuine answer. Between them stand
/// lines "leg class=<word> latency_ms=… exit=… country=… asn=… as_name=…", one per passed
/// leg, each value percent-encoded.
inline constexpr std::string_view kDetailsOpenTag = "<pre id=\"tollmarsh-details\">";
inline constexpr std::string_view kDetailsCloseTag = "</pre>";

/// The class word of a passed leg's flags in the details block ("EliteHTTP", "AnonHTTP",
/// "HTTP", "HTTPS", "SOCKS4", "SOCKS5"): the GET leg's anonymity decides among the HTTP words,
/// high anonymity first. Empty for flags no leg shows.
const char* LegClassWord(MTProxyFlags flags);

/// The flags a class word of the details block stands for (the reverse of LegClassWord,
/// letter case exact); 0 for any other word.
MTProxyFlags LegClassFlags(std::string_view word);

} // namespace tollmarsh
