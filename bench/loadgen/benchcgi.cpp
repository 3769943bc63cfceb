// benchcgi: the CGI program of the web comparison. It reads its argument
// string up to the NUL byte on standard input and answers with a short
// plain-text page that repeats it, so every answer is known in advance and
// can be checked byte for byte. It does as little as a CGI program can, so
// what the comparison shows is the server's cost of starting it.
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
    return 0;
}
