#include "common/server.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int write_whole(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// The batch the calling thread holds, or null. The Ctrl+C handler reads
// it on the thread it interrupts; signal fences order the plain accesses
// against it.
static thread_local log_batch *held_batch = nullptr;
// True while this thread's hold is counted in log_holders: set after the
// count goes up and cleared before it goes down, so that the Ctrl+C handler,
// which takes back the count of the thread it interrupts, never takes it
// back twice.
static thread_local bool hold_counted = false;

// Holds of the process not yet released; the Ctrl+C handler waits for 0.
// log_closing, once set, lets no new hold begin. Both are read in a signal
// handler, hence lock-free atomics.
static std::atomic<int> log_holders{0};
static std::atomic<bool> log_closing{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// A child of fork has only the forking thread, which holds nothing then: the
// holds of the parent's other threads must not keep its Ctrl+C waiting.
static void forget_holds_in_child()
{
    log_holders.store(0);
}

// pthread_once, not a guarded static, so that the C programs need no C++
// run-time library for it.
static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;

static void register_atfork()
{
    pthread_atfork(nullptr, nullptr, forget_holds_in_child);
}

// Held around every write of log lines that does not go to a regular file
// (see writes_stay_whole), by every thread of the process and of the
// children it forks: a line longer than PIPE_BUF is written in
// pieces when its reader is slow, and nothing else may come between them.
// It lives in a shared mapping made before main, so one lock serves a
// server and all its children. It is robust: a process that dies holding
// it (killed in the middle of a write) hands it on to the next writer
// instead of blocking every other one for ever.
static pthread_mutex_t *log_mutex = nullptr;
// Used when the shared mapping cannot be had; it still keeps the threads
// of one process apart.
static pthread_mutex_t log_private_mutex;

static bool init_log_mutex(pthread_mutex_t *m, bool shared)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              (!shared || pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0) &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Runs before main, so before any fork of the program.
__attribute__((constructor)) static void log_lock_setup()
{
    void *page = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        auto *m = static_cast<pthread_mutex_t *>(page);
        if (init_log_mutex(m, true)) {
            log_mutex = m;
            return;
        }
        munmap(page, sizeof(pthread_mutex_t));
    }
    if (init_log_mutex(&log_private_mutex, false))
        log_mutex = &log_private_mutex;
}

// False when the lock cannot be had (it was never set up, or a dead owner
// left it unrecoverable): the line is then written without it rather than
// lost.
static bool log_lock(int fd)
{
    if (log_mutex == nullptr)
        return false;
    int rc = pthread_mutex_lock(log_mutex);
    if (rc == EOWNERDEAD) {
        // The owner died, perhaps between the pieces of a line: what it
        // wrote stays as it is, and a line end closes it, so that the next
        // line starts on a line of its own.
        pthread_mutex_consistent(log_mutex);
        write_whole(fd, "\n", 1);
        return true;
    }
    return rc == 0;
}

// 1 when standard output is a regular file. The kernel writes to a file one
// write at a time, whatever its length, and cuts one short only when the
// disk is full or the writer is being killed, so there a line needs no lock
// of ours to stay whole, and threads that log at once do not queue for each
// other's writes. A pipe (which keeps only writes of up to PIPE_BUF bytes
// whole) or a terminal or socket (which may take part of a write) gets the
// lock. Looked up once: the servers never replace their standard output.
static std::atomic<int> stdout_is_file{-1};

static bool writes_stay_whole(int fd)
{
    if (fd != STDOUT_FILENO)
        return false;
    int whole = stdout_is_file.load(std::memory_order_relaxed);
    if (whole < 0) {
        struct stat st;
        whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        stdout_is_file.store(whole, std::memory_order_relaxed);
    }
    return whole == 1;
}

static void write_lines_locked(int fd, const char *buf, size_t len)
{
    if (writes_stay_whole(fd)) {
        write_whole(fd, buf, len);
        return;
    }
    bool locked = log_lock(fd);
    write_whole(fd, buf, len);
    if (locked)
        pthread_mutex_unlock(log_mutex);
}

void log_write_locked(const char *buf, size_t len)
{
    write_lines_locked(STDOUT_FILENO, buf, len);
}

// Writes out what b holds, under the write lock unless in the Ctrl+C
// handler (which may have interrupted the lock's owner). The batch is
// emptied before the write, so that the handler, should it interrupt the
// write, never writes the same lines a second time.
static void write_held(log_batch *b, bool locked = true)
{
    size_t n = b->len;
    if (n == 0)
        return;
    b->len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (locked)
        log_write_locked(b->buf, n);
    else
        write_whole(STDOUT_FILENO, b->buf, n);
}

void log_hold(log_batch *batch)
{
    pthread_once(&atfork_once, register_atfork);
    if (held_batch != nullptr)
        return;
    // Counted before the flag is read, so that the Ctrl+C handler, which sets
    // the flag before it reads the count, sees either this hold or its own
    // flag here.
    log_holders.fetch_add(1);
    if (log_closing.load()) {
        log_holders.fetch_sub(1);
        return;
    }
    hold_counted = true;
    batch->len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_batch = batch;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void log_release()
{
    log_batch *b = held_batch;
    if (b == nullptr)
        return;
    int saved = errno;
    size_t n = b->len;
    b->len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // From here on these lines are this write's alone.
    held_batch = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (n > 0)
        log_write_locked(b->buf, n);
    hold_counted = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    log_holders.fetch_sub(1);
    errno = saved;
}

bool log_held()
{
    return held_batch != nullptr;
}

bool log_append_held(const char *line, size_t len)
{
    log_batch *b = held_batch;
    if (b == nullptr)
        return false;
    if (len > sizeof(b->buf) - b->len)
        write_held(b);
    if (len > sizeof(b->buf))
        return false;
    memcpy(b->buf + b->len, line, len);
    // The line counts as held only once all of it is in place.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    b->len += len;
    return true;
}

void log_quiesce()
{
    log_closing.store(true);
    // The interrupted thread's own held lines go out here: it will not run
    // again to write them.
    log_batch *own = held_batch;
    if (own != nullptr) {
        held_batch = nullptr;
        write_held(own, false);
    }
    if (hold_counted) {
        hold_counted = false;
        log_holders.fetch_sub(1);
    }
    // Other threads' holds never wait for anything but their own write, so
    // they end within microseconds; the bound only matters when standard
    // output is stuck.
    for (int i = 0; i < 1000 && log_holders.load() > 0; i++) {
        timespec pause = {0, 1000L * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Formats straight into the held batch when the line fits its free room.
// Returns false, having written nothing, when it does not.
__attribute__((format(printf, 2, 0))) static bool vhold_line(log_batch *b, const char *fmt, va_list ap)
{
    size_t room = sizeof(b->buf) - b->len;
    int len = vsnprintf(b->buf + b->len, room, fmt, ap);
    if (len < 0 || static_cast<size_t>(len) >= room)
        return false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    b->len += static_cast<size_t>(len);
    return true;
}

// Most lines fit the stack buffer; a longer one (a request line of up to 8191
// bytes) is formatted once more into a heap buffer of the exact size.
__attribute__((format(printf, 2, 0))) static void vwrite_line(int fd, const char *fmt, va_list ap)
{
    if (fd == STDOUT_FILENO && held_batch != nullptr) {
        va_list again;
        va_copy(again, ap);
        bool held = vhold_line(held_batch, fmt, again);
        va_end(again);
        if (held)
            return;
        // What is held goes first, so the lines stay in order; the line
        // itself is held again when it fits an empty batch.
        write_held(held_batch);
        va_copy(again, ap);
        held = vhold_line(held_batch, fmt, again);
        va_end(again);
        if (held)
            return;
    }
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(small, sizeof(small), fmt, ap);
    if (len < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(len) < sizeof(small)) {
        va_end(again);
        write_lines_locked(fd, small, static_cast<size_t>(len));
        return;
    }
    char *big = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (big == nullptr) {
        va_end(again);
        // Without room for all of it the line is cut, but it keeps its line
        // end, so the next line still starts on a line of its own.
        small[sizeof(small) - 2] = '\n';
        write_lines_locked(fd, small, sizeof(small) - 1);
        return;
    }
    vsnprintf(big, static_cast<size_t>(len) + 1, fmt, again);
    va_end(again);
    write_lines_locked(fd, big, static_cast<size_t>(len));
    free(big);
}

void log_vprintf(const char *fmt, va_list ap)
{
    int saved = errno;
    vwrite_line(STDOUT_FILENO, fmt, ap);
    errno = saved;
}

void log_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vprintf(fmt, ap);
    va_end(ap);
}

void err_printf(const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vwrite_line(STDERR_FILENO, fmt, ap);
    va_end(ap);
    errno = saved;
}

int accept_client(int listen_sock, sockaddr_in *clientaddr)
{
    for (;;) {
        sockaddr_in addr;
        socklen_t addrlen = sizeof(addr);
        int conn = accept4(listen_sock, reinterpret_cast<sockaddr *>(&addr), &addrlen, SOCK_CLOEXEC);
        if (conn >= 0) {
            if (clientaddr != nullptr)
                *clientaddr = addr;
            return conn;
        }
        int err = errno;
        if (err == EINTR || err == ECONNABORTED)
            continue;
        err_printf("accept: %s\n", strerror(err));
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            timespec pause = {0, 100L * 1000 * 1000};
            nanosleep(&pause, nullptr);
        } else if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
            // The listening socket itself is unusable; retrying at full speed
            // would only flood standard error.
            sleep(1);
        }
    }
}

// Reads the environment variable name as a decimal number from 0 to max:
// digits and one decimal point only, no sign, exponent, hex or blanks. 1
// with *value set, 0 when it is unset or empty, -1 when it holds anything
// else (*text then points at it).
static int decimal_from_env(const char *name, double max, double *value, const char **text)
{
    *text = getenv(name);
    if (*text == nullptr || **text == '\0')
        return 0;
    const char *t = *text;
    bool well_formed =
        strspn(t, "0123456789.") == strlen(t) && strchr(t, '.') == strrchr(t, '.') && strcmp(t, ".") != 0;
    char *end = nullptr;
    *value = well_formed ? strtod(t, &end) : -1;
    return well_formed && end != nullptr && *end == '\0' && *value <= max ? 1 : -1;
}

long timeout_from_env(const char *name, long default_ms)
{
    constexpr double DAY = 24 * 60 * 60;
    double seconds;
    const char *text;
    int got = decimal_from_env(name, DAY, &seconds, &text);
    if (got == 0)
        return default_ms;
    if (got < 0) {
        err_printf("%s=%s: not a number of seconds from 0 to %d; the time-out stays %ld s\n", name, text,
                   static_cast<int>(DAY), default_ms / 1000);
        return default_ms;
    }
    long ms = lround(seconds * 1000);
    // A time-out set but shorter than a millisecond is still a time-out.
    return ms == 0 && seconds > 0 ? 1 : ms;
}

long rate_from_env(const char *name, long default_rate)
{
    double rate;
    const char *text;
    int got = decimal_from_env(name, static_cast<double>(MAX_SEND_MIN_RATE), &rate, &text);
    if (got == 0)
        return default_rate;
    if (got < 0) {
        err_printf("%s=%s: not a number of bytes a second from 0 to %ld; the minimum rate stays %ld B/s\n", name, text,
                   MAX_SEND_MIN_RATE, default_rate);
        return default_rate;
    }
    long r = lround(rate);
    // A rate set but under a byte a second is still a limit.
    return r == 0 && rate > 0 ? 1 : r;
}

const timespec *deadline_after(long timeout_ms, timespec *deadline)
{
    if (timeout_ms <= 0)
        return nullptr;
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += timeout_ms / 1000;
    deadline->tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec++;
        deadline->tv_nsec -= 1000000000L;
    }
    return deadline;
}
