/*
 * Builds the directory tree a server under test serves, watches which files get opened, and moves
 * bytes through socket pairs. make_site runs first, and the real path it returns is what
 * open_guard_arm takes. From then until open_guard_disarm, the wrapped open calls do the real open
 * and then hand the descriptor to check_opened, which aborts on a path outside that tree. Setup
 * code here calls __real_open directly and so bypasses the guard.
 */
#include "tests/fuzz/site.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// The names are the ones ld --wrap gives.
extern "C" {
int __real_open(const char *path, int flags, ...);               // NOLINT(bugprone-reserved-identifier)
int __real_open64(const char *path, int flags, ...);             // NOLINT(bugprone-reserved-identifier)
int __real_openat(int dirfd, const char *path, int flags, ...);  // NOLINT(bugprone-reserved-identifier)
FILE *__real_fopen(const char *path, const char *mode);          // NOLINT(bugprone-reserved-identifier)
}

// Prints the current errno, so call it straight after the call that failed.
[[noreturn]] static void die(const char *what, const std::string &detail)
{
    fprintf(stderr, "fuzz site: %s: %s (%s)\n", what, detail.c_str(), strerror(errno));
    abort();
}

static void write_file(const std::string &dir, const site_file &f)
{
    std::string full = dir + "/" + f.path;
    // The search starts past dir's own slash, so only directories below dir are made:
    // "docs/a.html" makes dir/docs, and "dir.html/" makes dir/dir.html through its closing slash.
    // EEXIST is accepted because several files may share a directory.
    for (size_t slash = full.find('/', dir.size() + 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
        std::string sub = full.substr(0, slash);
        if (mkdir(sub.c_str(), 0755) < 0 && errno != EEXIST)
            die("mkdir", sub);
    }
    // A path ending in a slash is a directory only, already made by the loop. The path must not be
    // empty, since this reads its last character.
    if (f.path[strlen(f.path) - 1] == '/')
        return;
    int fd = __real_open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        die("create", full);
    send_exactly(fd, reinterpret_cast<const uint8_t *>(f.bytes.data()), f.bytes.size());
    close(fd);
    // Set after writing, so that the umask does not trim the mode and a read-only file can still
    // be filled.
    if (chmod(full.c_str(), f.mode) < 0)
        die("chmod", full);
}

std::string make_site(const std::vector<site_file> &files, const std::vector<site_file> &outside)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-site.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        die("mkdtemp", tmpl);
    // The guard compares against resolved paths from /proc, so a symbolic link in TMPDIR must be
    // resolved here, or files below top would look outside.
    char real[PATH_MAX];
    if (realpath(buf.data(), real) == nullptr)
        die("realpath", buf.data());
    std::string base = real;
    // Static so that the captureless exit handler can reach it; constructed before atexit is
    // called, so it is destroyed only after the handler has run.
    static std::string made;
    made = base;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    std::string top = base + "/top";
    if (mkdir(top.c_str(), 0755) < 0)
        die("mkdir", top);
    for (const site_file &f : files)
        write_file(top, f);
    for (const site_file &f : outside)
        write_file(base, f);
    if (chdir(top.c_str()) < 0)
        die("chdir", top);
    return top;
}

static bool guard_armed = false;
static std::string guard_top;

// Called after every successful open while armed.
static void check_opened(int fd, const char *path)
{
    // A failed open returns here before any other call, leaving its errno for the caller.
    if (!guard_armed || fd < 0)
        return;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n < 0)
        die("readlink", link);
    // readlink does not terminate what it writes; the size passed above left room for this byte.
    target[n] = '\0';
    std::string t = target;
    // The added slash makes the match end at a path component: with top "/tmp/s/top",
    // "/tmp/s/top/a" passes but "/tmp/s/top2/a" aborts, as does opening top itself.
    if (t.compare(0, guard_top.size() + 1, guard_top + "/") != 0) {
        guard_armed = false;  // the fuzzer's own crash report opens files
        fprintf(stderr, "fuzz site: opened a file outside the top directory: asked for \"%s\", got %s\n", path, target);
        abort();
    }
}

void open_guard_arm(const std::string &top)
{
    guard_top = top;
    guard_armed = true;
}

void open_guard_disarm()
{
    guard_armed = false;
}

// The mode argument exists only when the flags create a file.
static bool takes_mode(int flags)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0;
}

extern "C" int __wrap_open(const char *path, int flags, ...)  // NOLINT(bugprone-reserved-identifier)
{
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));  // NOLINT(clang-analyzer-valist.Uninitialized): started above
        va_end(ap);
    }
    int fd = __real_open(path, flags, mode);
    check_opened(fd, path);
    return fd;
}

extern "C" int __wrap_open64(const char *path, int flags, ...)  // NOLINT(bugprone-reserved-identifier)
{
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));  // NOLINT(clang-analyzer-valist.Uninitialized): started above
        va_end(ap);
    }
    int fd = __real_open64(path, flags, mode);
    check_opened(fd, path);
    return fd;
}

extern "C" int __wrap_openat(int dirfd, const char *path, int flags, ...)  // NOLINT(bugprone-reserved-identifier)
{
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));  // NOLINT(clang-analyzer-valist.Uninitialized): started above
        va_end(ap);
    }
    int fd = __real_openat(dirfd, path, flags, mode);
    // The /proc link gives an absolute path, so dirfd needs no handling of its own.
    check_opened(fd, path);
    return fd;
}

extern "C" FILE *__wrap_fopen(const char *path, const char *mode)  // NOLINT(bugprone-reserved-identifier)
{
    FILE *f = __real_fopen(path, mode);
    if (f != nullptr)
        check_opened(fileno(f), path);
    return f;
}

void stream_pair(int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
        die("socketpair", "");
    // 1 MiB each way. The caller may send a whole request before the handler starts on the same
    // thread, where a full buffer would block forever.
    int size = 1 << 20;
    for (int i = 0; i < 2; i++) {
        setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
}

void send_exactly(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            die("write", "");
        // A write may take only part of the data; the loop carries on from there.
        data += n;
        size -= static_cast<size_t>(n);
    }
}

std::string read_to_end(int fd)
{
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the answer just as end of stream does, keeping what came before it.
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

void silence_stdout()
{
    int null = __real_open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        die("/dev/null", "");
    close(null);
}

void fuzz_fail(const char *target, const char *what, const std::string &answer)
{
    // The size shown is the full one; the text stops at 2000 bytes or at the first zero byte.
    fprintf(stderr, "%s fuzz: %s\n---- answer (%zu bytes) ----\n%.*s\n----\n", target, what, answer.size(),
            static_cast<int>(answer.size() < 2000 ? answer.size() : 2000), answer.data());
    abort();
}
