// Deterministic proxy-list sources for the input-path benchmarks, and the gen_corpus command:
//     tollmarsh-bench gen_corpus --kind plain|html|oneline|tabs|tab-cells|minified-html|noisy
//                                --size 100M [--tabs N] [--seed N] --out FILE
#include "CorpusGen.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "Bench.h"

namespace tollmarsh::bench
{

namespace
{

// Used when --seed is absent and by the sanity pass, which needs the same seed to give the same
// bytes.
constexpr std::uint64_t kDefaultSeed = 20240512;
// Put writes the buffer out as soon as it holds 1 << 20 bytes, so memory stays bounded whatever
// size is asked for.
constexpr std::size_t kFlushAt = 1 << 20;

// splitmix64: small, fast and the same on every platform.
class MTRandom
{
public:
    // The seed is the whole starting state, so equal seeds yield equal sequences; the sanity pass
    // compares two files on this basis.
    explicit MTRandom(std::uint64_t seed) : State(seed) {}

    // Each call adds a fixed constant to the state and mixes the sum with two xor-shift-multiply
    // rounds and a final xor-shift, so an output depends only on the seed and on how many draws
    // came before it.
    std::uint64_t Next()
    {
        std::uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    /// A number from 0 to n - 1.
    unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }

    // Uses one draw per call, like Below; adding, removing or reordering any draw shifts every
    // later value, so any change to a generator method changes all the bytes that follow it.
    template <typename T, std::size_t N> const T& Pick(const std::array<T, N>& items)
    {
        return items[Below(static_cast<unsigned>(N))];
    }

private:
    std::uint64_t State;
};

// Port() takes one of these seven times in ten; otherwise it draws from 1 to 65535.
constexpr std::array<unsigned, 14> kCommonPorts = {80,   8080, 3128, 1080, 8000, 8888, 9050,
                                                   443,  3129, 8118, 4145, 53281, 8081, 999};
constexpr std::array<std::string_view, 7> kHostPrefixes = {"proxy", "gw", "gate", "cache", "fw", "px", "node"};
constexpr std::array<std::string_view, 5> kDomains = {"example.net", "corp.example.org", "fast-proxies.example.com",
                                                      "cdn7.example.info", "isp.example.co"};
constexpr std::array<std::string_view, 12> kCountries = {
    "Germany", "United States", "Brazil",   "Indonesia",   "France", "Russia",
    "China",   "India",         "Viet Nam", "Netherlands", "Poland", "Bangladesh"};
// As HTML pages write them, entities included.
constexpr std::array<std::string_view, 4> kHtmlCountries = {"Bosnia &amp; Herzegovina", "C&ocirc;te d&#39;Ivoire",
                                                            "S&atilde;o Tom&eacute;", "Trinidad &amp; Tobago"};
constexpr std::array<std::string_view, 4> kAnonymity = {"elite", "anonymous", "transparent", "high anonymous"};
// The last type writes its slash as an HTML entity, as table pages do.
constexpr std::array<std::string_view, 5> kTypes = {"HTTP", "HTTPS", "SOCKS4", "SOCKS5", "HTTP&#47;HTTPS"};
// Free-text words; none of them holds a separator dot, so none can be taken for a host.
constexpr std::array<std::string_view, 32> kWords = {
    "free",   "proxy",  "list",     "updated", "daily",   "fast",    "servers", "checked", "every",  "minute",
    "uptime", "speed",  "ms",       "good",    "working", "tested",  "latency", "country", "google", "passed",
    "our",    "these",  "are",      "public",  "use",     "at",      "your",    "own",     "risk",   "(beta)",
    "new!",   "online", };

// Text of lists where proxies are rare: forum posts, logs, release notes. None of these words
// holds a separator dot inside, so none can be taken for a host; trailing dots are removed
// before a token is tested.
constexpr std::array<std::string_view, 48> kForumWords = {
    "anyone",      "know",           "why",          "this",        "doesn't",       "work?",
    "thanks!",     "internationalization", "misconfiguration", "authentication", "unfortunately",
    "(edit:",      "fixed)",         "IMHO,",        "works",       "fine",          "here.",
    "timeout",     "after",          "seconds",      "again...",    "same",          "problem",
    "firewall",    "router",         "reboot",       "--",          "\"quoted\"",    "ok",
    "it's",        "counterrevolutionaries", "incomprehensibilities", "the", "a", "of",
    "and",         "to",             "is",           "was",         "I",             "you",
    "list",        "proxies",        "slow",         "checker",     "uptime",        "port:",
    "Windows",
};
// "INFO " is listed twice, so it is drawn twice as often as each other level; every entry is five
// characters wide, keeping the columns aligned.
constexpr std::array<std::string_view, 6> kLogLevels = {"INFO ", "WARN ", "DEBUG", "ERROR", "TRACE", "INFO "};
// Dotted class names shaped like host names; ApplicationLogLine puts them where no number follows.
constexpr std::array<std::string_view, 6> kServices = {"com.example.orders.OrderService",
                                                       "org.example.net.ConnectionPool",
                                                       "io.example.cache.LruCache",
                                                       "net.example.proxy.UpstreamSelector",
                                                       "com.example.auth.TokenValidator",
                                                       "org.example.http.client.RetryHandler"};
constexpr std::array<std::string_view, 5> kMonths = {"Jan", "Feb", "Mar", "Apr", "May"};
// Alphabets for LongTokenLine: base64 characters for token strings, hex digits for commit hashes.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHex = "0123456789abcdef";

// The output file, written in large blocks, with the counts of what went into it.
class MTCorpusWriter
{
public:
    // dropLineBreaks is set only for minified HTML: every '\n' the generator emits is then
    // discarded, which turns each page into one line without a separate generator. The reserve
    // covers the flush size, so the buffer is not reallocated.
    MTCorpusWriter(std::FILE* file, bool dropLineBreaks) : File(file), DropLineBreaks(dropLineBreaks)
    {
        Data.reserve(kFlushAt + 4096);
    }

    void Put(std::string_view text)
    {
        for (char c : text)
            Put(c);
    }

    // Stats count only what is stored: a dropped line break is neither counted nor kept, while
    // every tab counts, including tabs inside strings. The size is checked after each character,
    // so the buffer never grows past kFlushAt.
    void Put(char c)
    {
        if (c == '\n')
        {
            if (DropLineBreaks)
                return;
            ++Stats.LineBreaks;
        }
        else if (c == '\t')
            ++Stats.Tabs;
        Data.push_back(c);
        if (Data.size() >= kFlushAt)
            Flush();
    }

    // A 64-bit value has at most 20 decimal digits, so 24 characters always fit; numbers are
    // written without padding, e.g. 7 gives "7".
    void PutNumber(std::uint64_t n)
    {
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
        Put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    /// Bytes written so far, buffered ones included.
    std::uint64_t Size() const { return Written + Data.size(); }

    // A short write sets Ok to false, and nothing sets it back. Written still grows by the
    // buffered size, so Size() keeps counting produced bytes, and GenerateInto's loop stops at its
    // next check of Ok.
    bool Flush()
    {
        if (!Data.empty() && std::fwrite(Data.data(), 1, Data.size(), File) != Data.size())
            Ok = false;
        Written += Data.size();
        Data.clear();
        return Ok;
    }

    // Filled by both sides: the writer counts line breaks and tabs as bytes pass, the generator
    // adds proxies and table rows.
    CorpusStats Stats;
    bool Ok = true;

private:
    std::FILE* File;
    bool DropLineBreaks;
    std::string Data;
    // Bytes already handed to fwrite.
    std::uint64_t Written = 0;
};

class MTCorpusGenerator
{
public:
    // Holds only a reference to the writer, which must outlive the generator.
    MTCorpusGenerator(MTCorpusWriter& out, std::uint64_t seed) : Out(out), Random(seed) {}

    void Address()
    {
        Out.PutNumber(1 + Random.Below(223));
        for (int group = 0; group < 3; ++group)
        {
            Out.Put('.');
            Out.PutNumber(Random.Below(256));
        }
    }

    // One name in five gets a capital first letter; subtracting 'a' and adding 'A' relies on every
    // prefix starting with a lower-case letter. A result looks like "Gw42.isp.example.co", with
    // the number 0 to 99.
    void HostName()
    {
        std::string_view prefix = Random.Pick(kHostPrefixes);
        // Some lists capitalise names; the stream hands them out in lower case.
        if (Random.Below(5) == 0)
        {
            Out.Put(static_cast<char>(prefix.front() - 'a' + 'A'));
            prefix.remove_prefix(1);
        }
        Out.Put(prefix);
        Out.PutNumber(Random.Below(100));
        Out.Put('.');
        Out.Put(Random.Pick(kDomains));
    }

    // A common port takes two draws (the choice, then Pick), any other port two as well; the
    // uncommon range starts at 1, so port 0 never appears.
    void Port() { Out.PutNumber(Random.Below(10) < 7 ? Random.Pick(kCommonPorts) : 1 + Random.Below(65535)); }

    // Words are joined by single spaces, with none before the first or after the last.
    void Words(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
        {
            if (i > 0)
                Out.Put(' ');
            Out.Put(Random.Pick(kWords));
        }
    }

    // Only raises the expected-proxy count; callers call it once for each record a parser is meant
    // to accept.
    void Counted(std::uint64_t proxies = 1) { Out.Stats.Proxies += proxies; }

    // One line of a plain-text list.
    void PlainLine()
    {
        // Percent buckets: 30 colon form, 10 space, 10 tab, 8 http URL with trailing slash (not
        // counted), 5 socks5 URL, 10 host name, 10 address with extra columns, 5 three per line, 2
        // with " port ", and 10 noise. E.g. form 60 lies in 58..62, so it is a socks5 line.
        const unsigned form = Random.Below(100);
        if (form < 30)
        {
            Address(), Out.Put(':'), Port(), Counted();
        }
        else if (form < 40)
        {
            Address(), Out.Put(' '), Port(), Counted();
        }
        else if (form < 50)
        {
            Address(), Out.Put('\t'), Port(), Counted();
        }
        else if (form < 58)
        {
            // The port token "8080/" is no number: such a line yields no proxy.
            Out.Put("http://"), Address(), Out.Put(':'), Port(), Out.Put('/');
        }
        else if (form < 63)
        {
            Out.Put("socks5://"), Address(), Out.Put(':'), Port(), Counted();
        }
        else if (form < 73)
        {
            HostName(), Out.Put(':'), Port(), Counted();
        }
        else if (form < 83)
        {
            // The extra columns are set apart by runs of spaces, and the line still holds a single
            // proxy.
            Address(), Out.Put(':'), Port(), Out.Put("    "), Out.Put(Random.Pick(kCountries)), Out.Put("  ");
            Out.Put(Random.Pick(kAnonymity)), Out.Put("  checked "), Out.PutNumber(1 + Random.Below(59));
            Out.Put(" min ago"), Counted();
        }
        else if (form < 88)
        {
            // Three proxies on one line, each counted, so this form raises the total by three.
            for (int i = 0; i < 3; ++i)
            {
                if (i > 0)
                    Out.Put(' ');
                Address(), Out.Put(':'), Port(), Counted();
            }
        }
        else if (form < 90)
        {
            Address(), Out.Put(" port "), Port(), Counted();
        }
        else
            NoiseLine();
        Out.Put('\n');
    }

    // Six equally likely forms, none of which calls Counted, so noise adds no expected proxies;
    // case 4 leaves an empty line.
    void NoiseLine()
    {
        switch (Random.Below(6))
        {
        case 0:
            Out.Put("# Free proxy list - "), Out.PutNumber(Random.Below(5000)), Out.Put(" servers online");
            break;
        case 1:
            // 10 plus a draw keeps day, hour and minute two digits wide without padding: the day
            // is 10 to 29, the hour 10 to 23, the minute 10 to 59.
            Out.Put("# Last check: 2024-05-"), Out.PutNumber(10 + Random.Below(20)), Out.Put(' ');
            Out.PutNumber(10 + Random.Below(14)), Out.Put(':'), Out.PutNumber(10 + Random.Below(50));
            Out.Put(" UTC");
            break;
        case 2:
            Out.Put("----------------------------------------");
            break;
        case 3:
            // A host followed by a word: recognised as a host, but without a port.
            Out.Put("Source: www.free-proxy.example.org (mirror "), Out.PutNumber(Random.Below(9)), Out.Put(')');
            break;
        case 4:
            break;
        default:
            Words(5 + Random.Below(11));
            break;
        }
    }

    // One data row of a proxy table, in one of the ways pages write them.
    void TableRow()
    {
        // Each of the five layouts carries exactly one proxy, so both counts are raised before the
        // layout is chosen.
        ++Out.Stats.TableRows;
        Counted();
        switch (Random.Below(5))
        {
        case 0:
            Out.Put("<tr><td>"), Address(), Out.Put("</td><td>"), Port(), Out.Put("</td><td>");
            Out.Put(Random.Pick(kTypes)), Out.Put("</td><td>"), Out.Put(Random.Pick(kCountries));
            Out.Put("</td><td class=\"anon\">"), Out.Put(Random.Pick(kAnonymity)), Out.Put("</td><td>");
            Out.PutNumber(1 + Random.Below(59)), Out.Put("&nbsp;min ago</td></tr>\n");
            break;
        case 1:
            // This layout and the last put line breaks inside the row, which minified HTML then
            // removes.
            Out.Put("  <tr>\n    <td>"), Address(), Out.Put("</td>\n    <td>"), Port();
            Out.Put("</td>\n    <td>"), Out.Put(Random.Pick(kTypes)), Out.Put("</td>\n    <td>");
            Out.Put(Random.Pick(kHtmlCountries)), Out.Put("</td>\n  </tr>\n");
            break;
        case 2:
            Out.Put("<tr class=\"odd\"><td><!-- ip -->"), Address(), Out.Put("</td><td><b>"), Port();
            Out.Put("</b></td><td>"), Out.Put(Random.Pick(kAnonymity)), Out.Put("</td></tr>\n");
            break;
        case 3:
            Out.Put("<TR><TD>"), HostName(), Out.Put("</TD><TD>"), Port(), Out.Put("</TD><TD>");
            Out.Put(Random.Pick(kCountries)), Out.Put("</TD></TR>\n");
            break;
        default:
            Out.Put("<tr><td><span class=\"ip\">"), Address(), Out.Put("</span></td>\n<td>"), Port();
            Out.Put("</td><td>"), Out.Put(Random.Pick(kHtmlCountries)), Out.Put("</td><td>");
            Out.PutNumber(Random.Below(100)), Out.Put("&#37; uptime</td></tr>\n");
            break;
        }
    }

    // A proxy-list page: head with style and script, navigation, one table, footer. Rows are
    // added until `size` is reached; the page is always closed.
    void Page(std::uint64_t number, std::uint64_t size)
    {
        Out.Put("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"iso-8859-1\">\n<title>Free Proxy List "
                "&ndash; page ");
        Out.PutNumber(number);
        Out.Put("</title>\n<style>td { padding: 2px 6px; } .anon { color: #080; }</style>\n"
                "<script>window.dataLayer = window.dataLayer || []; if (rows < 100) { more(); }</script>\n"
                "</head>\n<body>\n<!-- navigation -->\n<div class=\"nav\"><a href=\"/\">Home</a> &middot; "
                "<a href=\"/list/");
        Out.PutNumber(number + 1);
        Out.Put("\">Next &raquo;</a></div>\n<h1>Proxy list, updated daily</h1>\n<p>");
        Words(8 + Random.Below(20));
        Out.Put(" &mdash; HTTP &amp; SOCKS</p>\n<table class=\"proxies\">\n<thead><tr><th>IP address</th>"
                "<th>Port</th><th>Type</th><th>Country</th><th>Anonymity</th><th>Checked</th></tr></thead>\n"
                "<tbody>\n");
        // 30 to 99 rows are planned; the loop also stops once Size() reaches size, checked before
        // each row. The ad row and footer come after that check, so a page can run past size by
        // about one row, an ad and the footer. The ad row holds no proxy and is not counted.
        const unsigned rows = 30 + Random.Below(70);
        for (unsigned row = 0; row < rows && Out.Size() < size; ++row)
        {
            TableRow();
            if (Random.Below(25) == 0)
                Out.Put("<!-- ad slot --><tr><td colspan=\"6\"><a href=\"/vip\">Get VIP access</a></td></tr>\n");
        }
        Out.Put("</tbody></table>\n<p>&copy; 2024 Example Proxies. ");
        Words(5 + Random.Below(10));
        Out.Put("</p>\n</body></html>\n");
    }

    // One address of a single-line source; `joiner` comes in front of every one but the first.
    void OneLineRecord(bool first)
    {
        // Two spaces come one time in eight, otherwise one; the first record gets no leading
        // separator.
        if (!first)
            Out.Put(Random.Below(8) == 0 ? "  " : " ");
        // 70 percent address:port, 15 address and port split by a space, 15 host:port; each counts
        // one proxy.
        const unsigned form = Random.Below(100);
        if (form < 70)
            Address(), Out.Put(':'), Port();
        else if (form < 85)
            Address(), Out.Put(' '), Port();
        else
            HostName(), Out.Put(':'), Port();
        Counted();
    }

    void TabRecord()
    {
        Address(), Out.Put('\t'), Port(), Counted();
        // 1 to 8 more tabs follow the port; the writer counts these along with the one before the
        // port, so each record adds 2 to 9 to Stats.Tabs.
        for (unsigned tabs = 1 + Random.Below(8); tabs > 0; --tabs)
            Out.Put('\t');
    }

    // Two cells of a table that has no rows: after conversion every cell is a tab of one line.
    void CellPair()
    {
        Out.Put("<td>"), Address(), Out.Put("</td><td>"), Port(), Out.Put("</td>");
        // Tabs is raised by hand because these cells contain no tab bytes; this lets --tabs N also
        // bound this kind.
        Out.Stats.Tabs += 2;
        ++Out.Stats.TableRows;
        Counted();
    }


    // One line of a list where proxies are rare. Each form yields a known number of proxy
    // lines, counted here; most yield none, though they are full of numbers, dots and colons.
    void NoisyLine()
    {
        // Percent buckets: 18 access log, 10 application log, 6 ssh, 20 forum, 8 release, 10
        // near-address, 8 URL, 8 long token, 6 rare proxy, 6 noise. Only ssh failed-login lines
        // and rare proxy lines are counted.
        const unsigned form = Random.Below(100);
        if (form < 18)
            AccessLogLine();
        else if (form < 28)
            ApplicationLogLine();
        else if (form < 34)
            SshLogLine();
        else if (form < 54)
            ForumLine();
        else if (form < 62)
            ReleaseLine();
        else if (form < 72)
            NearAddressLine();
        else if (form < 80)
            UrlLine();
        else if (form < 88)
            LongTokenLine();
        else if (form < 94)
            RareProxyLine();
        else
            NoiseLine();
        Out.Put('\n');
    }

private:
    // Writes the last two decimal digits with a leading zero, so 7 gives "07"; hundreds are
    // dropped.
    void TwoDigits(unsigned n)
    {
        Out.Put(static_cast<char>('0' + n / 10 % 10));
        Out.Put(static_cast<char>('0' + n % 10));
    }

    void Time()
    {
        TwoDigits(Random.Below(24)), Out.Put(':'), TwoDigits(Random.Below(60)), Out.Put(':');
        TwoDigits(Random.Below(60));
    }

    void Date()
    {
        // Month 01 to 12 and day 01 to 28, so every date is valid.
        Out.Put("2024-"), TwoDigits(1 + Random.Below(12)), Out.Put('-'), TwoDigits(1 + Random.Below(28));
    }

    void Version()
    {
        Out.PutNumber(Random.Below(5)), Out.Put('.'), Out.PutNumber(Random.Below(20)), Out.Put('.');
        Out.PutNumber(Random.Below(30));
    }

    // One draw per character; the alphabet must not be empty.
    void Chars(std::string_view alphabet, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            Out.Put(alphabet[Random.Below(static_cast<unsigned>(alphabet.size()))]);
    }

    // A number as people write one in text: none of these is a port after a host.
    void ProseNumber()
    {
        // Six equally likely shapes: thousands like "12,345", a percentage like "42.5%", a price
        // like "$7.99", a decimal like "3.14", a tag like "#12345", or a bare number.
        switch (Random.Below(6))
        {
        case 0:
            Out.PutNumber(1 + Random.Below(999)), Out.Put(','), Out.PutNumber(100 + Random.Below(900));
            break;
        case 1:
            Out.PutNumber(Random.Below(100)), Out.Put('.'), Out.PutNumber(Random.Below(10)), Out.Put('%');
            break;
        case 2:
            Out.Put('$'), Out.PutNumber(Random.Below(50)), Out.Put(".99");
            break;
        case 3:
            Out.PutNumber(Random.Below(10)), Out.Put('.'), Out.PutNumber(Random.Below(100));
            break;
        case 4:
            Out.Put('#'), Out.PutNumber(Random.Below(100000));
            break;
        default:
            Out.PutNumber(Random.Below(10000));
            break;
        }
    }

    // The address is no proxy: the token after it is "-".
    void AccessLogLine()
    {
        Address(), Out.Put(" - - ["), TwoDigits(1 + Random.Below(28)), Out.Put('/'), Out.Put(Random.Pick(kMonths));
        Out.Put("/2024:"), Time(), Out.Put(" +0000] \"GET /forum/t/"), Out.PutNumber(Random.Below(100000));
        Out.Put("?page="), Out.PutNumber(1 + Random.Below(40)), Out.Put(" HTTP/1.1\" "), Out.PutNumber(200 + Random.Below(5));
        Out.Put(' '), Out.PutNumber(Random.Below(100000)), Out.Put(" \"");
        if (Random.Below(2) == 0)
            Out.Put("https://www.example.org/search?q=free+proxy+list&page="), Out.PutNumber(Random.Below(50));
        else
            Out.Put('-');
        Out.Put("\" \"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\"");
    }

    // The class name is a host name, but "-" or a word follows it, never a number.
    void ApplicationLogLine()
    {
        // The timestamp has milliseconds 100 to 999, so three digits are written without padding.
        Date(), Out.Put(' '), Time(), Out.Put(','), Out.PutNumber(100 + Random.Below(900)), Out.Put(' ');
        Out.Put(Random.Pick(kLogLevels)), Out.Put(" [pool-"), Out.PutNumber(1 + Random.Below(9)), Out.Put("-thread-");
        Out.PutNumber(1 + Random.Below(64)), Out.Put("] "), Out.Put(Random.Pick(kServices));
        if (Random.Below(2) == 0)
        {
            Out.Put(" - processed order "), Out.PutNumber(Random.Below(1000000)), Out.Put(" in ");
            Out.PutNumber(Random.Below(2000)), Out.Put(" ms (cache hit ratio 0."), Out.PutNumber(Random.Below(100));
            Out.Put(')');
        }
        else
        {
            Out.Put(": Read timed out after "), Out.PutNumber(1000 * (1 + Random.Below(60))), Out.Put(" ms");
        }
    }

    // " port " is taken out of the text, so a failed login names a host and port.
    void SshLogLine()
    {
        // One line in three closes a connection and names no port, so it is not counted; the
        // others name a port from 1024 to 65023 and count one proxy.
        Out.Put(Random.Pick(kMonths)), Out.Put(' '), Out.PutNumber(1 + Random.Below(28)), Out.Put(' '), Time();
        Out.Put(" srv"), Out.PutNumber(Random.Below(10)), Out.Put(" sshd["), Out.PutNumber(Random.Below(65536));
        if (Random.Below(3) == 0)
        {
            Out.Put("]: Connection closed by "), Address(), Out.Put(" [preauth]");
            return;
        }
        Out.Put("]: Failed password for invalid user admin from "), Address(), Out.Put(" port ");
        Out.PutNumber(1024 + Random.Below(64000)), Out.Put(" ssh2"), Counted();
    }

    void ForumLine()
    {
        // 6 to 35 tokens; of every 20 draws, 15 give a forum word, 3 a prose number, 1 a URL and 1
        // a mail phrase.
        const unsigned count = 6 + Random.Below(30);
        for (unsigned i = 0; i < count; ++i)
        {
            if (i > 0)
                Out.Put(' ');
            const unsigned what = Random.Below(20);
            if (what < 15)
                Out.Put(Random.Pick(kForumWords));
            else if (what < 18)
                ProseNumber();
            else if (what < 19)
                Out.Put("https://forum.example.net/t/slow-proxies/"), Out.PutNumber(Random.Below(100000)), Out.Put('/'),
                    Out.PutNumber(Random.Below(50));
            else
                Out.Put("mail admin@example.com for details");
        }
    }

    // Dates and version numbers; a pre-release version is a host name followed by "(build".
    void ReleaseLine()
    {
        Out.Put("Released "), Date(), Out.Put(": version "), Version();
        // One release in three is a pre-release with an "-rc" suffix of 1 to 5.
        if (Random.Below(3) == 0)
            Out.Put("-rc"), Out.PutNumber(1 + Random.Below(5));
        Out.Put(" (build 2024"), Out.PutNumber(1000 + Random.Below(9000)), Out.Put('.'), Out.PutNumber(Random.Below(10));
        Out.Put(") fixes "), Out.PutNumber(Random.Below(200)), Out.Put(" bugs; upgrade from v"), Version();
        Out.Put(" recommended. Changelog "), TwoDigits(1 + Random.Below(28)), Out.Put('.'), TwoDigits(1 + Random.Below(12));
        Out.Put(".2024 "), Time();
    }

    // Text with addresses that are not candidates, or whose port token is no number.
    void NearAddressLine()
    {
        // 2 to 6 items, joined by " and ".
        const unsigned count = 2 + Random.Below(5);
        for (unsigned i = 0; i < count; ++i)
        {
            Out.Put(i == 0 ? "blocked " : " and ");
            switch (Random.Below(8))
            {
            case 0: // a group above 255
                // The second group is 256 to 955, so the address is out of range.
                Out.PutNumber(1 + Random.Below(223)), Out.Put('.'), Out.PutNumber(256 + Random.Below(700)), Out.Put(".0.");
                Out.PutNumber(Random.Below(256)), Out.Put(':'), Port();
                break;
            case 1: // three groups
                Out.PutNumber(10 + Random.Below(200)), Out.Put(".0."), Out.PutNumber(Random.Below(256)), Out.Put(':');
                Port();
                break;
            case 2: // five groups
                // A fifth group after a valid address, then the port after a space.
                Address(), Out.Put('.'), Out.PutNumber(Random.Below(256)), Out.Put(' '), Port();
                break;
            case 3:
                Address(), Out.Put('/'), Out.PutNumber(8 + Random.Below(25));
                break;
            case 4:
                Out.Put('['), Address(), Out.Put("]:"), Port();
                break;
            case 5:
                Address(), Out.Put(':'), Port(), Out.Put(',');
                break;
            case 6:
                Address(), Out.Put(" (timeout)");
                break;
            default:
                Address(), Out.Put(':'), Port(), Out.Put("/tcp");
                break;
            }
        }
    }

    // Every port in these addresses is followed by a path, so none is a candidate.
    void UrlLine()
    {
        // Three equally likely forms; in each, the port or version is followed by a path.
        switch (Random.Below(3))
        {
        case 0:
            Out.Put("Mirror: https://dl.example.net/releases/2024/"), TwoDigits(1 + Random.Below(12)), Out.Put("/pkg-");
            Version(), Out.Put(".tar.gz ("), ProseNumber(), Out.Put(" bytes)");
            break;
        case 1:
            Out.Put("status page http://"), Address(), Out.Put(':'), Port(), Out.Put("/status?id=");
            Out.PutNumber(Random.Below(100000));
            break;
        default:
            Out.Put("see http://"), HostName(), Out.Put(':'), Port(), Out.Put("/t/"), Out.PutNumber(Random.Below(100000));
            Out.Put("?page="), Out.PutNumber(Random.Below(40));
            break;
        }
    }

    void LongTokenLine()
    {
        if (Random.Below(2) == 0)
        {
            // A 40-character hex hash, a merge message and a branch number.
            Out.Put("commit "), Chars(kHex, 40), Out.Put(" Merge branch 'feature/TICKET-"), Out.PutNumber(Random.Below(10000));
            Out.Put("' into main");
        }
        else
        {
            // A 40 to 239 character base64 token, then an ISO-style timestamp.
            Out.Put("token="), Chars(kBase64, 40 + Random.Below(200)), Out.Put("== expires "), Date(), Out.Put('T'), Time();
            Out.Put('Z');
        }
    }

    void RareProxyLine()
    {
        // Four equally likely forms, each holding one proxy, counted after the switch.
        switch (Random.Below(4))
        {
        case 0:
            Address(), Out.Put(':'), Port();
            break;
        case 1:
            Out.Put("Working: "), Address(), Out.Put(':'), Port(), Out.Put(" (elite, "), Out.PutNumber(Random.Below(900));
            Out.Put(" ms)");
            break;
        case 2:
            HostName(), Out.Put(':'), Port();
            break;
        default:
            Out.Put("try "), Address(), Out.Put(' '), Port(), Out.Put(" - worked for me");
            break;
        }
        Counted();
    }

    MTCorpusWriter& Out;
    MTRandom Random;
};

void GenerateInto(MTCorpusWriter& out, CorpusKind kind, std::uint64_t size, std::uint64_t tabs,
                  std::uint64_t seed)
{
    MTCorpusGenerator gen(out, seed);
    // With tabs above zero the stop test uses the tab count and ignores size, though Page still
    // bounds its rows by size. Output stops once a write fails. Each call finishes its record, so
    // the file passes the target by up to one record or page.
    const auto more = [&] { return out.Ok && (tabs > 0 ? out.Stats.Tabs < tabs : out.Size() < size); };
    std::uint64_t count = 0;
    switch (kind)
    {
    case CorpusKind::Plain:
        while (more())
            gen.PlainLine();
        break;
    case CorpusKind::Html:
    case CorpusKind::MinifiedHtml:
        // Page numbers start at 1, and each page links to the next.
        while (more())
            gen.Page(++count, size);
        break;
    case CorpusKind::OneLine:
        // count++ == 0 is true only on the first call, so only the first record lacks a separator.
        while (more())
            gen.OneLineRecord(count++ == 0);
        break;
    case CorpusKind::Tabs:
        while (more())
            gen.TabRecord();
        break;
    case CorpusKind::TabCells:
        while (more())
            gen.CellPair();
        break;
    case CorpusKind::Noisy:
        while (more())
            gen.NoisyLine();
        break;
    }
}

// Same lookup as Option: the word after name, or fallback when name is absent or last.
std::string Argument(const std::vector<std::string>& args, std::string_view name, std::string fallback)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return fallback;
}

} // namespace

// Exact, case-sensitive match; kind is left unchanged when nothing matches.
bool ParseCorpusKind(std::string_view name, CorpusKind& kind)
{
    static constexpr std::array<std::pair<std::string_view, CorpusKind>, 7> kNames = {{
        {"plain", CorpusKind::Plain},
        {"html", CorpusKind::Html},
        {"oneline", CorpusKind::OneLine},
        {"tabs", CorpusKind::Tabs},
        {"tab-cells", CorpusKind::TabCells},
        {"minified-html", CorpusKind::MinifiedHtml},
        {"noisy", CorpusKind::Noisy},
    }};
    for (const auto& [text, value] : kNames)
    {
        if (text == name)
        {
            kind = value;
            return true;
        }
    }
    return false;
}

// from_chars needs at least one digit, and the rest must be one letter K, M or G in either case,
// or nothing. "100M" gives 100 << 20 = 104857600, "2k" gives 2048; "1.5M" fails because ".5M" is
// no suffix. --tabs and --seed also go through here.
bool ParseSize(std::string_view text, std::uint64_t& bytes)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data())
        return false;
    const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    unsigned shift = 0;
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return false;
    bytes = value << shift;
    return true;
}

bool GenerateCorpus(CorpusKind kind, std::uint64_t size, std::uint64_t tabs, std::uint64_t seed,
                    const std::string& path, CorpusStats& stats)
{
    // "wb" truncates an existing file.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool ok = false;
    {
        auto out = std::make_unique<MTCorpusWriter>(file, kind == CorpusKind::MinifiedHtml);
        GenerateInto(*out, kind, size, tabs, seed);
        // The last Flush writes the buffered tail; the writer has no destructor that writes, so
        // skipping this would lose up to a mebibyte.
        ok = out->Flush();
        stats = out->Stats;
        // After the final Flush, Size() equals the bytes handed to fwrite.
        stats.Bytes = out->Size();
    }
    // A failing fclose also fails the run, since buffered data may not have reached the file.
    if (std::fclose(file) != 0)
        ok = false;
    return ok;
}

void PrintCorpusStats(const std::string& path, const CorpusStats& stats)
{
    std::printf("CORPUS file=%s bytes=%llu proxies=%llu rows=%llu tabs=%llu linebreaks=%llu\n", path.c_str(),
                static_cast<unsigned long long>(stats.Bytes), static_cast<unsigned long long>(stats.Proxies),
                static_cast<unsigned long long>(stats.TableRows), static_cast<unsigned long long>(stats.Tabs),
                static_cast<unsigned long long>(stats.LineBreaks));
}

// tollmarsh-bench gen_corpus --kind KIND --size SIZE [--tabs N] [--seed N] --out FILE
// Prints one CORPUS line with what the file holds. The sanity pass checks that the same seed
// gives the same bytes and that every kind stays within its shape.
TOLLMARSH_BENCH(gen_corpus)
{
    if (IsSanity(args))
    {
        // mkdtemp replaces the trailing Xs in place, which is why folder is a writable array.
        char folder[] = "/tmp/tollmarsh-corpus-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            return 1;
        int failures = 0;
        for (const char* name : {"plain", "html", "oneline", "tabs", "tab-cells", "minified-html", "noisy"})
        {
            CorpusKind kind{};
            // Every name in the list is known, so the result is not checked.
            ParseCorpusKind(name, kind);
            const std::string first = std::string(folder) + "/a";
            const std::string second = std::string(folder) + "/b";
            CorpusStats a;
            CorpusStats b;
            // Both files are 32 KiB with the default seed and no tab target.
            const bool written = GenerateCorpus(kind, 32 * 1024, 0, kDefaultSeed, first, a) &&
                                 GenerateCorpus(kind, 32 * 1024, 0, kDefaultSeed, second, b);
            std::ifstream fa(first, std::ios::binary);
            std::ifstream fb(second, std::ios::binary);
            const std::string bytesA((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
            const std::string bytesB((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
            // Line breaks are allowed only in plain, html and noisy; the other kinds are meant to
            // be single lines.
            const bool singleLine =
                kind != CorpusKind::Plain && kind != CorpusKind::Html && kind != CorpusKind::Noisy;
            // Passes when both files are written and equal, the file size matches the counted
            // bytes, the size reaches 32 KiB, at least one proxy was counted, and single-line
            // kinds have no line breaks.
            const bool ok = written && bytesA == bytesB && bytesA.size() == a.Bytes && a.Bytes >= 32 * 1024 &&
                            a.Proxies > 0 && (!singleLine || a.LineBreaks == 0);
            std::printf("gen_corpus %-14s %s (%llu bytes, %llu proxies)\n", name, ok ? "ok" : "FAILED",
                        static_cast<unsigned long long>(a.Bytes), static_cast<unsigned long long>(a.Proxies));
            failures += ok ? 0 : 1;
        }
        // Removes the folder with both files after all kinds are checked.
        std::filesystem::remove_all(folder);
        return failures == 0 ? 0 : 1;
    }

    CorpusKind kind{};
    std::uint64_t size = 0;
    std::uint64_t tabs = 0;
    std::uint64_t seed = 0;
    // --out has no default; an empty path fails the check below.
    const std::string out = Argument(args, "--out", "");
    // Defaults are plain, 100M, no tab target and the default seed; a tab count of 0 leaves size
    // as the stop test.
    if (!ParseCorpusKind(Argument(args, "--kind", "plain"), kind) || !ParseSize(Argument(args, "--size", "100M"), size) ||
        !ParseSize(Argument(args, "--tabs", "0"), tabs) ||
        !ParseSize(Argument(args, "--seed", std::to_string(kDefaultSeed)), seed) || out.empty())
    {
        std::fprintf(stderr, "usage: tollmarsh-bench gen_corpus --kind plain|html|oneline|tabs|tab-cells|"
                             "minified-html|noisy --size SIZE[K|M|G] [--tabs N[K|M]] [--seed N] --out FILE\n");
        return 2;
    }
    CorpusStats stats;
    if (!GenerateCorpus(kind, size, tabs, seed, out, stats))
    {
        std::fprintf(stderr, "gen_corpus: cannot write %s\n", out.c_str());
        return 1;
    }
    PrintCorpusStats(out, stats);
    return 0;
}

} // namespace tollmarsh::bench
