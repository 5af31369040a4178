#pragma once

#include "input/HostList.h"

namespace tollmarsh
{

/// The candidate list that the proxy input stream creates: an MTHostList, nothing added.
class MTProxyList : public MTHostList
{
public:
    MTProxyList() = default;
    ~MTProxyList() override;
};

} // namespace tollmarsh
