#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TextUtils.h"
#include "net/ProxySettings.h"

namespace tollmarsh::test
{

/// Fills gProxySettings as the window does at Run, with `checkerUrl` as the checking URL.
inline void FillProxySettings(const std::string& checkerUrl, std::int32_t timeoutMs = 5000)
{
    gProxySettings.CheckerUrl = checkerUrl;
    gProxySettings.UserAgent = "Mozilla/4.0 (compatible)";
    gProxySettings.TimeoutMs = timeoutMs;
    gProxySettings.TestingMarker = UpperStr("Brannoch: testing proxy");
    gProxySettings.HttpMarker = UpperStr("Brannoch: This is HTTP proxy");
    gProxySettings.AnonymousMarker = UpperStr("Brannoch: this proxy is anonymous");
    gProxySettings.HighAnonymousMarker = UpperStr("Brannoch: this proxy is high anonymous");
    gProxySettings.HttpsMarker = UpperStr("Brannoch: this proxy is HTTPS");
    gProxySettings.HttpsMarker2 = gProxySettings.HttpsMarker;
    gProxySettings.Socks4Marker = UpperStr("Brannoch: This is SOCKS4 proxy");
    gProxySettings.Socks5Marker = UpperStr("Brannoch: This is SOCKS5 proxy");
    gProxySettings.Socks4Marker2 = gProxySettings.Socks4Marker;
    gProxySettings.Socks5Marker2 = gProxySettings.Socks5Marker;
}

/// The lines of a file written with CR LF line ends; fails the test when a line end is not CR LF.
inline std::vector<std::string> CrLfLines(std::string_view bytes)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size())
    {
        const std::size_t end = bytes.find("\r\n", start);
        if (end == std::string_view::npos)
        {
            ADD_FAILURE() << "the last line has no CR LF: " << bytes.substr(start);
            lines.emplace_back(bytes.substr(start));
            break;
        }
        lines.emplace_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    for (const std::string& line : lines)
        if (line.find_first_of("\r\n") != std::string::npos)
            ADD_FAILURE() << "a lone CR or LF inside: " << line;
    return lines;
}

/// Names of the temporary candidate files ("~prx<N>.tmp") left in `folder`.
inline std::vector<std::string> TempFilesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind("~prx", 0) == 0)
            names.push_back(name);
    }
    return names;
}

} // namespace tollmarsh::test
