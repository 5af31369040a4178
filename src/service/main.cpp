// tollmarsh-service: the checking service the program asks to test proxies.

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <curl/curl.h>

#include "service/ServiceServer.h"
#include "service/ServiceSettings.h"

#ifndef TOLLMARSH_VERSION
// Used when the build does not define the version string.
#define TOLLMARSH_VERSION "unknown"
#endif

namespace
{

// Every check holds a few descriptors (the client, the legs, the judge's side); take all the
// system allows.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    // The soft limit is raised to the hard limit only when it is lower; a failure of either call
    // is ignored and start-up goes on.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// curl_global_init/cleanup around the whole program.
struct CurlGlobal
{
    CurlGlobal()
    {
        // Throwing here lands in main's catch, which prints the reason and exits with 1.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

} // namespace

int main(int argc, char** argv)
{
    using namespace tollmarsh;
    // argv[0] is skipped when present; with argc 0 the list is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const MTServiceSettingsParse parsed = ParseServiceSettings(args);
    if (!parsed.Error.empty())
    {
        std::cerr << "tollmarsh-service: " << parsed.Error << "\nTry 'tollmarsh-service --help'."
                  << std::endl;
        // 2 for bad arguments, distinct from the 1 returned for a failure at run time.
        return 2;
    }
    if (parsed.Settings.Help)
    {
        std::cout << ServiceHelpText() << std::flush;
        return 0;
    }
    if (parsed.Settings.Version)
    {
        std::cout << "tollmarsh-service " TOLLMARSH_VERSION << std::endl;
        return 0;
    }
    // Ignored so that writing to a peer that has closed gives an error on that write instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    try
    {
        // Declared before the service, so the service is destroyed first and curl's global cleanup
        // runs last.
        const CurlGlobal curl;
        MTService service(parsed.Settings, args);
        return service.Run(true);
    }
    catch (const std::exception& e)
    {
        std::cerr << "tollmarsh-service: " << e.what() << std::endl;
        return 1;
    }
}
