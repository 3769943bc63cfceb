// What every server shares besides sockets: whole-line logging on standard
// output and the accept loop's failure policy.
#pragma once

#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <ctime>

// Formats one log line (the format carries its own line end) and writes it to
// standard output at once and unbuffered, under the log's write lock (see
// log_write_locked): lines of concurrent threads or processes never mix
// within a line at any length, nothing waits in a buffer when output is a
// pipe or a file, and nothing is copied into a child by fork. Interrupted
// and short writes are completed. A line that cannot be formatted whole (no
// memory for it) is cut, keeping its line end. A thread that holds a
// log batch (log_hold, below) collects its lines there instead.
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The same on standard error, under the same lock.
void err_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Room of a log batch: the lines of one ordinary transaction, and no more
// than one write to a pipe keeps whole while other writers write too.
inline constexpr size_t LOG_BATCH_SIZE = PIPE_BUF;

// Storage for the log lines a thread holds back; it belongs to the caller
// (normally on its stack) and must outlive the hold.
struct log_batch {
    size_t len;
    char buf[LOG_BATCH_SIZE];
};

// From log_hold to log_release the calling thread's log_printf lines collect
// in *batch, whole and in order, and go out together in one write: a
// transaction's lines cost one system call instead of one each. A line that
// does not fit first writes out what is held. The Ctrl+C handler writes out
// the lines of the thread it interrupts and waits for every other hold of
// the process to be released before it ends it, so no held line is lost at
// Ctrl+C. Hence a hold must never span a wait for a client or another
// process: release before any blocking read, send, wait or fork (a held
// batch copied into a child would be written twice). A thread that already
// holds, or a process that is ending, does not start a new hold.
void log_hold(log_batch *batch);

// Writes out the calling thread's held lines and ends its hold. Does nothing
// when the thread holds nothing.
void log_release();

// True while the calling thread holds log lines.
bool log_held();

// Appends one whole line (its line end included) to the calling thread's
// held lines and returns true. Returns false, having written nothing of the
// line, when the thread holds nothing or the line does not fit an empty
// batch; in the latter case what was held has gone out first, so the caller
// writes the line itself, in order.
bool log_append_held(const char *line, size_t len);

// Writes len bytes of whole log lines to standard output under the log's
// write lock, which every log write of the process and of the children it
// forks takes, held batches included: a write longer than PIPE_BUF that the
// kernel takes in pieces never has another line put between them. A child
// that dies holding the lock does not block the others. Blocks while
// another write goes on.
void log_write_locked(const char *buf, size_t len);

// For the Ctrl+C handler, async-signal-safe: stops new holds, writes out the
// interrupted thread's held lines and waits, at most about a second, until
// every other thread's are written out too.
void log_quiesce();

// Writes len bytes to fd whole, completing short and interrupted writes.
// Returns 0, or -1 with errno on a real failure.
int write_whole(int fd, const char *buf, size_t len);

// Time a web server gives a client to send its whole request, unless the
// environment says otherwise.
inline constexpr long DEFAULT_REQUEST_TIMEOUT_MS = 30000;

// Time a web server waits for a client that takes no byte of its answer,
// unless the environment says otherwise.
inline constexpr long DEFAULT_SEND_TIMEOUT_MS = 30000;

// Fewest bytes a second a web server's client must take of its answer on
// average over the rate window (send_rate_window_ms), unless the
// environment says otherwise: it spares a reader at 1 KiB/s even when its
// progress comes in lumps, and cuts one that takes a kilobyte every 25 s.
inline constexpr long DEFAULT_SEND_MIN_RATE = 256;
// The highest minimum rate the environment may set: 1 GB/s.
inline constexpr long MAX_SEND_MIN_RATE = 1000000000;

// A time-out in milliseconds from the environment variable name: a decimal
// number of seconds, fractions allowed, with 0 for no time-out. Unset or
// empty gives default_ms; any other text, or a value past a day, is
// reported on standard error and gives default_ms too. Call once at
// start-up, before any thread or child is made.
long timeout_from_env(const char *name, long default_ms);

// A minimum rate in bytes a second from the environment variable name, read
// as timeout_from_env reads a time-out: a decimal number, fractions allowed
// (rounded, a positive one to 1 at least), 0 for no limit. Unset or empty
// gives default_rate; any other text, or a value past MAX_SEND_MIN_RATE, is
// reported on standard error and gives default_rate too. Call once at
// start-up, before any thread or child is made.
long rate_from_env(const char *name, long default_rate);

// The CLOCK_MONOTONIC reading timeout_ms from now in *deadline, returning
// deadline; null, with *deadline untouched, when timeout_ms is 0 (no
// time-out).
const struct timespec *deadline_after(long timeout_ms, struct timespec *deadline);

// Accepts the next connection on listen_sock, close-on-exec, storing the
// client's IPv4 address in *clientaddr when it is not null. Never fails:
// interrupted and aborted accepts are retried at once; any other failure is
// reported on standard error with the system's text, and when descriptors or
// memory run out (EMFILE, ENFILE, ENOBUFS, ENOMEM) it pauses briefly before
// trying again, so a server never spins.
int accept_client(int listen_sock, sockaddr_in *clientaddr);

// Host name for a client address by reverse lookup, or its dotted-decimal
// form when no name is found. Both results live in storage shared by the
// process (the resolver's and inet_ntoa's): call from one thread only and use
// the result before the next call. *dotted receives the dotted-decimal text.
const char *client_host_name(const sockaddr_in *clientaddr, const char **dotted);
