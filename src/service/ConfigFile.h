#pragma once

#include <string>

#include "service/ServiceSettings.h"

namespace tollmarsh
{

/// The tollmarsh.cfg the service serves: the title line, "[2.2]", for every type it can
/// check now (the mail types only with an SMTP greeter) "<type>-<n> = <base>/check/<type>"
/// for its own base address and then each peer's, "MaxThreads" when the proposal is above 0,
/// "News" when set, and "[end]"; lines end with CR LF.
std::string RenderConfigFile(const MTServiceSettings& settings);

} // namespace tollmarsh
