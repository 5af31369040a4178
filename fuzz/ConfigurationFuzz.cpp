// Feeds arbitrary bytes to the configuration reader and the name/value store, as a mirror
// could deliver them, and checks what must hold for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/TextUtils.h"
#include "net/INIUtils.h"
#include "net/PutProxyList.h"

namespace
{

using namespace tollmarsh;

// Calling std::abort turns any failed check into a crash that the fuzzer records with its input.
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// Each pair must have a non-empty name that UpperStr leaves unchanged, and neither the name nor
// the value may start or end with a byte of 32 or below. Names may not hold ';', '=', CR or LF,
// and values may not hold ';', CR or LF.
void CheckStore(const MTNameValueArray& store)
{
    for (const INIPair& pair : store.Pairs())
    {
        Require(!pair.Name.empty());
        Require(UpperStr(pair.Name) == pair.Name);
        Require(static_cast<unsigned char>(pair.Name.front()) > 32 &&
                static_cast<unsigned char>(pair.Name.back()) > 32);
        Require(pair.Name.find_first_of(";=\r\n") == std::string::npos);
        Require(pair.Value.find_first_of(";\r\n") == std::string::npos);
        Require(pair.Value.empty() || (static_cast<unsigned char>(pair.Value.front()) > 32 &&
                                       static_cast<unsigned char>(pair.Value.back()) > 32));
    }
    // Round trip: reading the text form back into an empty store must give the same pairs in the
    // same order.
    MTNameValueArray copy;
    copy.AddText(store.ToText());
    Require(copy.Pairs() == store.Pairs());
}

// The URL choice must equal the count made with one lookup per number, as long as that
// count is cheap enough to make here.
void CheckPick(MTProxyListPut& put, std::string_view type, std::uint32_t timeOfDay)
{
    // A fixed clock makes PickUrl's choice depend only on timeOfDay, so the model below can repeat
    // it.
    put.Clock = [timeOfDay] { return timeOfDay; };
    const std::string picked = put.PickUrl(type);
    if (put.Store().Pairs().size() > 300)
        return;
    std::uint32_t count = 0;
    std::string value;
    // Counts "type-0", "type-1", ... and stops at the first name that is missing or empty. For
    // example, http-0, http-1 and http-3 give a count of 2.
    while (put.Store().GetValue(std::string(type) + "-" + std::to_string(count), value) && !value.empty())
        ++count;
    Require(put.HasProxyType(type) == (count > 0));
    if (count == 0)
    {
        Require(picked.empty());
        return;
    }
    // The model seeds with the time and then reseeds twice with draws below 10000. It then draws
    // an index below count, so with count 3 it reads one of type-0 to type-2; PickUrl must return
    // that same value.
    SetRandomSeed(timeOfDay);
    SetRandomSeed(RandomDraw(10000));
    SetRandomSeed(RandomDraw(10000));
    put.Store().GetValue(std::string(type) + "-" + std::to_string(RandomDraw(count)), value);
    Require(picked == value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    MTNameValueArray raw;
    raw.AddText(body);
    CheckStore(raw);

    MTNameValueArray section;
    const bool accepted = ParseConfiguration(body, section);
    // A body that is rejected must leave no pairs behind.
    Require(accepted || section.Pairs().empty());
    CheckStore(section);

    MTProxyListPut put;
    // The proxy list must accept exactly what ParseConfiguration accepts and must hold the same
    // pairs.
    Require(put.LoadConfigurationBody(body) == accepted);
    Require(put.Store().Pairs() == section.Pairs());
    // For example, a first byte of 255 gives 255 * 337 = 85935, and empty input gives 0.
    const std::uint32_t timeOfDay = size == 0 ? 0u : static_cast<std::uint32_t>(data[0]) * 337u;
    for (const char* type :
         {"http", "socks", "socks4", "socks5", "https", "emailsocks4", "emailsocks5", "emailhttps"})
        CheckPick(put, type, timeOfDay);
    // These are called only to run them on the loaded store; their results are not checked.
    put.GetMaxThreads();
    put.GetNews();
    return 0;
}
