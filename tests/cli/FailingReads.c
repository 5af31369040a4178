/* Loaded into tollmarsh-cli by the tests (LD_PRELOAD) to stand for a failing disk: once a
 * file whose name starts with TOLLMARSH_TEST_FAILING_READS has been read past its first bytes,
 * every further read of it fails with EIO. Everything else reads as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Fails(int fd)
{
    const char* prefix = getenv("TOLLMARSH_TEST_FAILING_READS");
    if (prefix == NULL || *prefix == 0 || lseek(fd, 0, SEEK_CUR) <= 0)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = 0;
    const char* base = strrchr(path, '/');
    base = base != NULL ? base + 1 : path;
    return strncmp(base, prefix, strlen(prefix)) == 0;
}

ssize_t read(int fd, void* buffer, size_t size)
{
    static ssize_t (*realRead)(int, void*, size_t);
    if (realRead == NULL)
        realRead = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (Fails(fd)) {
        errno = EIO;
        return -1;
    }
    return realRead(fd, buffer, size);
}
