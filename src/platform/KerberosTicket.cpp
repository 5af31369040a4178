/*
 * Answers two questions about the local machine: whether the default Kerberos credential cache
 * holds a ticket that has not expired yet, and which name a numeric host address maps back to.
 * Both report failure as false or empty text rather than throwing.
 */
#include "platform/KerberosTicket.h"

#include <arpa/inet.h>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <krb5.h>

namespace tollmarsh
{

bool HasKerberosTicket()
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return false;
    bool found = false;
    krb5_ccache cache = nullptr;
    if (krb5_cc_default(context, &cache) == 0)
    {
        krb5_cc_cursor cursor = nullptr;
        if (krb5_cc_start_seq_get(context, cache, &cursor) == 0)
        {
            krb5_creds creds;
            const auto now = static_cast<krb5_timestamp>(std::time(nullptr));
            // Stops at the first credential whose end time is later than now, so expired tickets
            // are skipped; each one's contents are freed before the next is read.
            while (!found && krb5_cc_next_cred(context, cache, &cursor, &creds) == 0)
            {
                found = creds.times.endtime > now;
                krb5_free_cred_contents(context, &creds);
            }
            krb5_cc_end_seq_get(context, cache, &cursor);
        }
        krb5_cc_close(context, cache);
    }
    krb5_free_context(context);
    return found;
}

std::string ReverseLookupName(const std::string& host)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string literal = host;
    // A bracketed IPv6 literal such as "[::1]" loses its brackets, while a host that is not
    // numeric returns empty text with no forward lookup.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    }
    else if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    }
    else
        return std::string();
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address with no registered name fail, giving empty text instead of the
    // numeric form.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        return std::string();
    return name;
}

} // namespace tollmarsh
