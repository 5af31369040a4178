#include "platform/Netrc.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/AsciiText.h"

namespace tollmarsh
{

namespace
{

constexpr std::size_t kMaxNetrcSize = 1 << 20;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads tokens of a netrc text one after another.
class Tokens
{
public:
    explicit Tokens(std::string_view text) : Text(text) {}

    // The next token into `token` (unquoted); false at the end.
    bool Next(MTSecret& token)
    {
        token.Clear();
        while (At < Text.size() && IsBlank(Text[At]))
            ++At;
        if (At >= Text.size())
            return false;
        if (Text[At] == '"')
        {
            ++At;
            while (At < Text.size() && Text[At] != '"')
            {
                if (Text[At] == '\\' && At + 1 < Text.size())
                    ++At;
                token.Append(Text.substr(At, 1));
                ++At;
            }
            ++At;
            return true;
        }
        const std::size_t start = At;
        while (At < Text.size() && !IsBlank(Text[At]))
            ++At;
        token.Assign(Text.substr(start, At - start));
        return true;
    }

    // Skips a macro body: everything up to an empty line.
    void SkipMacro()
    {
        const std::size_t end = Text.find("\n\n", At);
        At = end == std::string_view::npos ? Text.size() : end + 2;
    }

private:
    std::string_view Text;
    std::size_t At = 0;
};

} // namespace

bool NetrcCredentials(std::string_view text, std::string_view host, std::string& user, MTSecret& password)
{
    Tokens tokens(text);
    MTSecret token;
    // Whether the entry being read is the one wanted: a matching machine, or the default
    // entry when no machine matched before it.
    bool inWanted = false;
    bool found = false;
    std::string entryUser;
    MTSecret entryPassword;
    const auto finishEntry = [&]() {
        if (inWanted && !entryUser.empty())
        {
            user = entryUser;
            password = std::move(entryPassword);
            found = true;
        }
        inWanted = false;
        entryUser.clear();
        entryPassword.Clear();
    };
    while (!found && tokens.Next(token))
    {
        const std::string_view word = token.View();
        if (word == "machine")
        {
            finishEntry();
            if (found || !tokens.Next(token))
                break;
            inWanted = EqualsNoCase(token.View(), host);
        }
        else if (word == "default")
        {
            finishEntry();
            inWanted = true;
        }
        else if (word == "login")
        {
            if (!tokens.Next(token))
                break;
            if (inWanted)
                entryUser.assign(token.View());
        }
        else if (word == "password")
        {
            if (!tokens.Next(token))
                break;
            if (inWanted)
                entryPassword = std::move(token);
        }
        else if (word == "account")
            tokens.Next(token);
        else if (word == "macdef")
        {
            tokens.Next(token);
            tokens.SkipMacro();
        }
    }
    if (!found)
        finishEntry();
    return found;
}

MTNetrcState ReadNetrc(const std::string& path, std::string_view host, std::string& user, MTSecret& password)
{
    std::string file = path;
    if (file.empty())
    {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            return MTNetrcState::NotFound;
        file = std::string(home) + "/.netrc";
    }
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return MTNetrcState::NotFound;
    struct stat status{};
    MTNetrcState state = MTNetrcState::NotFound;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::size_t>(status.st_size) <= kMaxNetrcSize)
    {
        if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || status.st_uid != getuid())
            state = MTNetrcState::Unsafe;
        else
        {
            MTSecret text;
            char buffer[4096];
            ssize_t got = 0;
            while (text.Size() <= kMaxNetrcSize && (got = read(fd, buffer, sizeof buffer)) > 0)
                text.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
            explicit_bzero(buffer, sizeof buffer);
            if (got == 0 && NetrcCredentials(text.View(), host, user, password))
                state = MTNetrcState::Found;
        }
    }
    close(fd);
    return state;
}

} // namespace tollmarsh
