/* The image's health check: asks the service in the same container for a health page and
 * succeeds (exit code 0) only when it answers 200.
 *
 *     tollmarsh-healthcheck [ADDR:PORT [PATH]]      default 127.0.0.1:8460 /livez
 *
 * It needs nothing but the C library, which the image carries for the service anyway, and it
 * gives up after a few seconds (the alarm ends it), so a hung service reads as unhealthy. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum
{
    kLimitSeconds = 5
};

static int Fail(const char* what)
{
    fprintf(stderr, "tollmarsh-healthcheck: %s\n", what);
    return 1;
}

int main(int argc, char** argv)
{
    const char* where = argc > 1 ? argv[1] : "127.0.0.1:8460";
    const char* path = argc > 2 ? argv[2] : "/livez";
    if (argc > 3 || path[0] != '/' || strpbrk(path, " \r\n") != NULL)
        return Fail("usage: tollmarsh-healthcheck [ADDR:PORT [PATH]]");

    char address[64];
    const char* colon = strrchr(where, ':');
    if (colon == NULL || (size_t)(colon - where) >= sizeof address)
        return Fail("the address must be ADDR:PORT");
    memcpy(address, where, (size_t)(colon - where));
    address[colon - where] = '\0';
    char* end = NULL;
    const long port = strtol(colon + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535)
        return Fail("the port must be 1-65535");

    struct sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((unsigned short)port);
    if (inet_pton(AF_INET, address, &target.sin_addr) != 1)
        return Fail("the address must be an IPv4 address");

    alarm(kLimitSeconds);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail("no socket");
    if (connect(fd, (const struct sockaddr*)&target, sizeof target) != 0)
    {
        close(fd);
        return Fail("the service does not accept connections");
    }
    char request[512];
    const int length = snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, where);
    if (length < 0 || (size_t)length >= sizeof request || write(fd, request, (size_t)length) != length)
    {
        close(fd);
        return Fail("the request could not be sent");
    }
    char answer[64];
    size_t got = 0;
    while (got < sizeof answer - 1)
    {
        const ssize_t n = read(fd, answer + got, sizeof answer - 1 - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    answer[got] = '\0';
    /* "HTTP/1.1 200 OK": the status is the second word of the first line. */
    const char* status = strchr(answer, ' ');
    if (strncmp(answer, "HTTP/1.", 7) != 0 || status == NULL || strncmp(status + 1, "200", 3) != 0)
        return Fail("the service is not healthy");
    return 0;
}
