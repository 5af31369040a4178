/*
 * Builds the configuration text served to clients: a header, one numbered check address per type
 * for this instance and then each peer, then optional MaxThreads and News lines.
 */
#include "service/ConfigFile.h"

#include "service/CheckQuery.h"

namespace tollmarsh
{

std::string RenderConfigFile(const MTServiceSettings& settings)
{
    std::string text = "Tollmarsh\r\n[2.2]\r\n";
    for (MTProxyType type : kAllProxyTypes)
    {
        if (IsMailType(type) && settings.SmtpListen.empty())
            continue;
        const std::string name = ProxyTypeName(type);
        // Numbering restarts at 0 for each type; with two peers a type gets -0 for its own
        // address, then -1 and -2.
        int index = 0;
        text += name + "-" + std::to_string(index++) + " = " + settings.PublicUrl + "/check/" + name + "\r\n";
        for (const std::string& peer : settings.PeerUrls)
            text += name + "-" + std::to_string(index++) + " = " + peer + "/check/" + name + "\r\n";
    }
    if (settings.MaxThreadsProposal > 0)
        text += "MaxThreads = " + std::to_string(settings.MaxThreadsProposal) + "\r\n";
    if (!settings.News.empty())
        text += "News = " + settings.News + "\r\n";
    text += "[end]\r\n";
    return text;
}

} // namespace tollmarsh
