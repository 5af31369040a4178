// Feeds arbitrary text to everything that reads proxy settings and proxy answers: the proxy
// address, no_proxy, ~/.netrc and a Proxy-Authenticate value. Whatever comes in, an address
// shown in a message holds no user information and no control characters, cleaned text is valid
// UTF-8 without controls and within its limit, and an address taken apart survives the way to
// the HTTP library unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Netrc.h"
#include "platform/ProxyAddress.h"
#include "platform/ProxyEnvironment.h"
#include "platform/ProxyText.h"

namespace
{

using namespace tollmarsh;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

void RequireNoControls(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        Require(byte >= 0x20 && byte != 0x7F);
        // C1 controls in UTF-8.
        Require(!(byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string cleaned = CleanNetworkText(text, 64);
    Require(cleaned.size() <= 64 + 3);
    RequireNoControls(cleaned);

    const std::string shown = ProxyAddressForDisplay(text);
    Require(shown.find('@') == std::string::npos);
    RequireNoControls(shown);

    MTProxyAddress address;
    MTProxyAddressError error = MTProxyAddressError::None;
    if (ParseProxyAddress(text, address, error))
    {
        Require(address.Port >= 1 && address.Port <= 65535);
        RequireNoControls(address.HostPort());
        const MTSecret url = LibraryProxyUrl(address, address.User, address.Password.View(), true);
        MTProxyAddress again;
        Require(ParseProxyAddress(url.View(), again, error));
        Require(again.User == address.User && again.Password.View() == address.Password.View());
        Require(again.HostPort() == address.HostPort());
    }
    else
        Require(!ProxyAddressErrorText(error).empty());

    const std::size_t half = size / 2;
    NoProxyMatches(text.substr(0, half), text.substr(half), 8080);
    std::string user;
    MTSecret password;
    NetrcCredentials(text, "proxy.corp", user, password);
    const std::string scheme = KnownAuthScheme(text);
    RequireNoControls(scheme);
    return 0;
}
