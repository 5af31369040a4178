#include "input/ProxyList.h"

namespace tollmarsh
{

// Defined here so that the class has one home for its virtual table.
MTProxyList::~MTProxyList() = default;

} // namespace tollmarsh
