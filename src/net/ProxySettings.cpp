#include "net/ProxySettings.h"

#include "foundation/TextUtils.h"

namespace tollmarsh
{

MTProxySettings gProxySettings;

void SetAgentAndMarkers(MTProxySettings& settings)
{
    settings.UserAgent = "Mozilla/4.0 (compatible)";
    settings.TestingMarker = UpperStr("Brannoch: testing proxy");
    settings.HttpMarker = UpperStr("Brannoch: This is HTTP proxy");
    settings.AnonymousMarker = UpperStr("Brannoch: this proxy is anonymous");
    settings.HighAnonymousMarker = UpperStr("Brannoch: this proxy is high anonymous");
    settings.HttpsMarker = UpperStr("Brannoch: this proxy is HTTPS");
    settings.HttpsMarker2 = UpperStr("Brannoch: this proxy is HTTPS");
    settings.Socks4Marker = UpperStr("Brannoch: This is SOCKS4 proxy");
    settings.Socks5Marker = UpperStr("Brannoch: This is SOCKS5 proxy");
    settings.Socks4Marker2 = UpperStr("Brannoch: This is SOCKS4 proxy");
    settings.Socks5Marker2 = UpperStr("Brannoch: This is SOCKS5 proxy");
}

} // namespace tollmarsh
