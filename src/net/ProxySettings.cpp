#include "net/ProxySettings.h"

namespace tollmarsh
{

MTProxySettings gProxySettings;

} // namespace tollmarsh
