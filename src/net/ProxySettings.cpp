/*
 * Defines the run's shared settings instance and fills its agent name and marker texts, each
 * marker upper-cased through UpperStr.
 */
#include "net/ProxySettings.h"

#include "foundation/CheckAnswerFormat.h"
#include "foundation/TextUtils.h"

namespace tollmarsh
{

MTProxySettings gProxySettings;

void SetAgentAndMarkers(MTProxySettings& settings)
{
    settings.UserAgent = "Mozilla/4.0 (compatible)";
    settings.TestingMarker = UpperStr(kTestingMarker);
    settings.HttpMarker = UpperStr(ClassMarker(pfHttp));
    settings.AnonymousMarker = UpperStr(ClassMarker(pfAnonymous));
    settings.HighAnonymousMarker = UpperStr(ClassMarker(pfHighAnonymous));
    settings.HttpsMarker = UpperStr(ClassMarker(pfHttps));
    // The second HTTPS, SOCKS4 and SOCKS5 markers receive the same text as the first ones.
    settings.HttpsMarker2 = UpperStr(ClassMarker(pfHttps));
    settings.Socks4Marker = UpperStr(ClassMarker(pfSocks4));
    settings.Socks5Marker = UpperStr(ClassMarker(pfSocks5));
    settings.Socks4Marker2 = UpperStr(ClassMarker(pfSocks4));
    settings.Socks5Marker2 = UpperStr(ClassMarker(pfSocks5));
}

} // namespace tollmarsh
