// `tollmarsh-bench time -o FILE -- CMD [ARGS...]`: runs a command as /usr/bin/time does and
// writes "wall user system maxrss-KiB" to FILE, but to the microsecond the kernel accounts in,
// where GNU time rounds to 10 ms: a run of 0.1 s is then measured to far better than 10 %.
// Returns the command's exit code (128 + the signal that ended it), so that callers can treat
// "no match" from grep as a result.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Bench.h"

namespace
{

double Seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

int TimeCommand(const std::string& outFile, const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const std::string& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        std::perror("tollmarsh-bench time: fork");
        return 125;
    }
    if (pid == 0)
    {
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "tollmarsh-bench time: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
    {
        if (errno != EINTR)
        {
            std::perror("tollmarsh-bench time: wait4");
            return 125;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::FILE* out = std::fopen(outFile.c_str(), "w");
    if (out == nullptr)
    {
        std::perror(outFile.c_str());
        return 125;
    }
    std::fprintf(out, "%.6f %.6f %.6f %ld\n", wall, Seconds(usage.ru_utime), Seconds(usage.ru_stime), usage.ru_maxrss);
    if (std::fclose(out) != 0)
    {
        std::perror(outFile.c_str());
        return 125;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TOLLMARSH_BENCH(time)
{
    using tollmarsh::bench::IsSanity;
    if (IsSanity(args))
    {
        // A command that runs, one that fails, and the figures of the first.
        char name[] = "/tmp/tollmarsh-bench-time-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            return 1;
        ::close(fd);
        const bool ran = TimeCommand(name, {"true"}) == 0 && TimeCommand(name, {"false"}) == 1;
        double wall = -1, user = -1, system = -1;
        long rss = -1;
        std::FILE* in = std::fopen(name, "r");
        const bool read = in != nullptr && std::fscanf(in, "%lf %lf %lf %ld", &wall, &user, &system, &rss) == 4;
        if (in != nullptr)
            std::fclose(in);
        ::unlink(name);
        const bool ok = ran && read && wall >= 0 && user >= 0 && system >= 0 && rss > 0;
        std::printf("RESULT time ok=%d wall=%.6f rss=%ld\n", ok ? 1 : 0, wall, rss);
        return ok ? 0 : 1;
    }
    if (args.size() < 4 || args[0] != "-o" || args[2] != "--")
    {
        std::fprintf(stderr, "usage: tollmarsh-bench time -o FILE -- COMMAND [ARGS...]\n");
        return 2;
    }
    return TimeCommand(args[1], std::vector<std::string>(args.begin() + 3, args.end()));
}
