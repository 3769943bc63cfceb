// A CGI program for the brisko tests: reports what the server handed it, or
// misbehaves on request. Chosen by its argument string:
//   fds        lists its open descriptors, one "N target" line each
//   sleep=N    sends a header and a line, then sleeps N seconds
//   exit3      sends a whole response, then exits with status 3
//   nothing    sends nothing
//   (other)    reports its arguments, the argument string and environment
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void send_out(const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(STDOUT_FILENO, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

static void send_text(const std::string &body)
{
    send_out("Content-type: text/plain\r\n\r\n" + body);
}

static std::string open_fds()
{
    std::string out;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return "opendir failed\n";
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
            continue;
        char target[256] = "?";
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        target[n > 0 ? n : 1] = '\0';
        out += std::string(e->d_name) + " " + target + "\n";
    }
    closedir(d);
    return out;
}

int main(int argc, char **argv)
{
    // The argument string ends at its NUL; the end of input must not be
    // needed, the server keeps the pipe open.
    std::string args;
    bool nul = false;
    char c;
    ssize_t n;
    while ((n = read(STDIN_FILENO, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
        if (n == 1 && c == '\0') {
            nul = true;
            break;
        }
        if (n == 1)
            args += c;
    }

    if (args == "fds") {
        send_text(open_fds());
    } else if (args.rfind("sleep=", 0) == 0) {
        send_text("slow\n");
        sleep(static_cast<unsigned>(atoi(args.c_str() + 6)));
    } else if (args == "exit3") {
        send_text("exit3\n");
        return 3;
    } else if (args == "nothing") {
        return 0;
    } else {
        // An empty argument list reaches newer kernels as one empty argv[0].
        bool no_args = argc == 0 || (argc == 1 && argv[0][0] == '\0');
        const char *env = getenv("BRISKO_PROBE");
        const char *query = getenv("QUERY_STRING");
        send_text(std::string("argv=") + (no_args ? "none" : "some") + "\nargs=[" + args +
                  "]\nnul=" + (nul ? "yes" : "no") + "\nenv=" + (env != nullptr ? env : "(unset)") +
                  "\nquery=" + (query != nullptr ? query : "(unset)") + "\n");
    }
    return 0;
}
