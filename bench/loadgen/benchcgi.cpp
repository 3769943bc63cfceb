// benchcgi: the CGI program of the web comparison. It reads its argument
// string up to the NUL byte on standard input and answers with a short
// plain-text page that repeats it, so every answer is known in advance and
// can be checked byte for byte. It does as little as a CGI program can, so
// what the comparison shows is the server's cost of starting it.
//
// With BENCHCGI_CPU_LOG set to a file, it appends one line to that file
// once it has answered: the CPU time it has used since its process was
// made, exec included, in microseconds. The comparison takes that off the
// server's CPU per answer, under the same load; only the program's exit
// is left with the server.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void log_own_cpu()
{
    const char *path = getenv("BENCHCGI_CPU_LOG");
    if (path == nullptr || *path == '\0')
        return;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return;
    long long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    char line[32];
    int n = snprintf(line, sizeof(line), "%lld\n", us);
    // One short write to a file opened for appending: the lines of
    // programs that end at once never mix.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, static_cast<size_t>(n));
    (void)written;
    close(fd);
}

int main()
{
    char args[4096];
    size_t n = 0;
    while (n < sizeof(args) - 1) {
        ssize_t k = read(0, args + n, sizeof(args) - 1 - n);
        if (k <= 0)
            break;
        n += static_cast<size_t>(k);
        if (memchr(args, '\0', n) != nullptr)
            break;
    }
    args[n] = '\0';
    size_t len = strlen(args);

    char body[4200];
    int blen = snprintf(body, sizeof(body), "benchcgi args=%.*s\n", static_cast<int>(len), args);
    char page[4400];
    int plen = snprintf(page, sizeof(page), "Content-type: text/plain\r\nContent-length: %d\r\n\r\n%s", blen, body);
    const char *p = page;
    while (plen > 0) {
        ssize_t k = write(1, p, static_cast<size_t>(plen));
        if (k <= 0)
            return 1;
        p += k;
        plen -= static_cast<int>(k);
    }
    log_own_cpu();
    return 0;
}
