// Robust descriptor I/O and socket set-up shared by every network program.
//
// Failure convention for the whole module: nothing here prints, allocates or
// ends the process. Failures return -1 with errno as left by the failing
// system call (open_client_sock also returns -2 for a host that does not
// resolve). Calls interrupted by a signal are restarted here, never reported.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <ctime>

// Lines, messages, tokens and file names: at most MAXLINE - 1 bytes of text
// plus a terminator.
inline constexpr int MAXLINE = 8192;
// Size of the buffered reader's internal buffer.
inline constexpr int RIO_BUFSIZE = 8192;
// Pending connections a listening socket queues before refusing more.
inline constexpr int LISTENQ = 1024;

using SA = struct sockaddr;

extern "C" char **environ;

// Buffered reader in front of one descriptor. Owned by the caller (usually a
// local of the routine serving one connection); holds no heap memory and never
// closes rio_fd. The unread bytes are the rio_cnt bytes at rio_bufptr.
struct rio_t {
    int rio_fd;
    int rio_cnt;
    char *rio_bufptr;
    char rio_buf[RIO_BUFSIZE];
};

// Reads exactly n bytes unless end of stream comes first; returns the count
// read (0 at end of stream) or -1.
ssize_t rio_readn(int fd, void *usrbuf, size_t n);

// Writes all n bytes; returns n or -1, never a short count. A write that
// reports 0 is an error.
ssize_t rio_writen(int fd, const void *usrbuf, size_t n);

// Writes the iovcnt buffers at iov whole and in order: one gathering write
// when the kernel takes everything, and after a short write another for what
// is left. Each entry of iov is advanced past what of it went out, so its
// length says what was not written (all 0 after success). Returns the sum of
// the lengths or -1, never a short count; a write that reports 0 is an
// error.
ssize_t rio_writevn(int fd, struct iovec *iov, int iovcnt);

// How long the peer of one answer may take to read it before the answer is
// given up. stall_ms: the longest time in which the peer may take
// (acknowledge) not one byte; 0 for no limit. min_rate: the fewest bytes a
// second it must take on average over the rate window (send_rate_window_ms);
// 0 for no limit. Both are judged on what the peer's kernel acknowledged,
// not on what the writes took: the kernel wakes a writer only once a third
// of its send buffer is free again, which a slow reader makes only every few
// seconds.
struct send_limits_t {
    long stall_ms;
    long min_rate;
};

// The rate window is this many times the stall limit (or the default send
// time-out's, when there is no stall limit). A reader whose receive window
// reopens in lumps up to one stall limit apart thus shows at least three
// quarters of its true rate over any window.
inline constexpr long SEND_RATE_WINDOW_STALLS = 4;

// The rate window of limits, in milliseconds.
long send_rate_window_ms(const send_limits_t *limits);

// A limit is looked at no less often than this while a send waits for room:
// a peer is cut at most this late.
inline constexpr long SEND_LOOK_MAX_MS = 100;

// Progress of one answer against its limits, kept across every rio_sendvn
// call that sends a part of it. Owned by the caller (a local of the routine
// that sends one answer); send_pace_init before its first call. All times
// are CLOCK_MONOTONIC microseconds.
// Rate samples are kept a sixteenth of the window apart: a window's worth
// and room to spare.
inline constexpr int SEND_PACE_SAMPLES = 20;
struct send_pace_t {
    send_limits_t limits;
    unsigned long long written;  // bytes rio_sendvn handed to the kernel
    bool started;                // the first wait for room has begun
    bool wrote;                  // a write went through since the last look
    long long taken;             // at the last look: written less what the kernel still held
    long long last_taken_us;     // when the peer was last seen taking bytes
    int samples;                 // entries of the rate samples in use, newest at head
    int head;
    struct {
        long long us;
        long long taken;
    } sample[SEND_PACE_SAMPLES];
};

// Starts pace for a new answer under limits. Costs no system call.
void send_pace_init(send_pace_t *pace, const send_limits_t *limits);

// rio_writevn for a socket, whose peer may go away or stop reading: a peer
// that has gone makes it fail with EPIPE instead of raising SIGPIPE. With a
// pace whose limits are set, the socket is written without waiting and,
// while it has no room, waited for, the peer's progress looked at no less
// often than SEND_LOOK_MAX_MS (or an eighth of the stall limit when that is
// shorter). The call gives up with -1 and ETIMEDOUT once the peer has taken
// not one byte for the stall limit (cut at most one look late), and with -1
// and ETIME once, over the last rate window of the answer, it took fewer
// bytes than the minimum rate asks; an answer is judged on its rate only
// after it has waited for room a whole window, so an answer that the
// buffers take at once never is. A socket given up so is set to be reset
// when it is closed (SO_LINGER 0): the unsent rest of the answer leaves the
// kernel at once instead of lingering while the peer acknowledges window
// probes. A null pace, or limits of 0, waits as long as it takes. A
// descriptor that is not a socket is written as rio_writevn writes it,
// without the limits. A call whose first write takes everything costs that
// one system call.
ssize_t rio_sendvn(int fd, struct iovec *iov, int iovcnt, send_pace_t *pace);

// rio_sendvn of head_len bytes at head and then body_len bytes at body, a
// file's mapping, whose pages go to the socket without a copy: the call
// hands them to a pipe of its own (vmsplice) and the pipe to the socket
// (splice), so the kernel takes references to the file's pages instead of
// copying them into pages it allocates and clears first. Those pages stay
// referenced until the peer has read them, so unmapping body afterwards
// is safe, and bytes of the file rewritten meanwhile go out as they are
// then. The head is copied. Same result, errors and limits of pace as
// rio_sendvn (a connection given up on them is set to be reset), but a
// peer that has gone raises SIGPIPE (splice cannot be told not to) besides
// the EPIPE: callers ignore the signal. While it sends with limits, fd is
// switched to non-blocking mode and switched back before the call returns. For a descriptor that is not a socket, or
// where no pipe can be had or the socket takes no splice, it is
// rio_sendvn of the two buffers.
ssize_t rio_send_mapped(int fd, const void *head, size_t head_len, const void *body, size_t body_len,
                        send_pace_t *pace);

// Prepares rp to read from fd with an empty buffer.
void rio_readinitb(rio_t *rp, int fd);

// As rio_readn, served from rp's buffer.
ssize_t rio_readnb(rio_t *rp, void *usrbuf, size_t n);

// Stores one line of at most maxlen - 1 bytes, newline included, then a NUL.
// Returns the bytes stored, 0 at end of stream before any byte (usrbuf left
// untouched), or -1 (bytes stored so far stay, unterminated). A maxlen of 0
// gives -1 with EINVAL and touches nothing; 1 stores only the terminator.
ssize_t rio_readlineb(rio_t *rp, void *usrbuf, size_t maxlen);

// rio_readlineb with a time limit: a read that would wait past deadline (a
// CLOCK_MONOTONIC reading) fails with -1 and ETIMEDOUT instead, the bytes
// stored so far staying unterminated. A null deadline waits as long as
// rio_readlineb does.
ssize_t rio_readlineb_until(rio_t *rp, void *usrbuf, size_t maxlen, const struct timespec *deadline);

// Waits until fd has input (or its end of stream) to read. Returns 0, or -1
// with ETIMEDOUT once deadline (a CLOCK_MONOTONIC reading) has passed, or
// with poll's errno. A null deadline waits as long as it takes.
int rio_wait_readable(int fd, const struct timespec *deadline);

// Waits until fd has room for more bytes (or has failed, which the write
// then reports). Returns 0, or -1 with ETIMEDOUT once deadline (a
// CLOCK_MONOTONIC reading) has passed, or with poll's errno. A null deadline
// waits as long as it takes.
int rio_wait_writable(int fd, const struct timespec *deadline);

// Listening IPv4 TCP socket on all local addresses, SO_REUSEADDR set, backlog
// LISTENQ, close-on-exec. Only the low 16 bits of port are used; 0 lets the
// system pick. Returns the descriptor or -1 (nothing left open).
int open_listen_sock(int port);

// Blocking IPv4 TCP connection to hostname:port (a name or a dotted-decimal
// address; only the first address is tried). Returns the descriptor, -1 when
// the socket cannot be made or the connection fails, -2 when the host does not
// resolve. Uses the process-wide resolver: call from one thread only.
int open_client_sock(const char *hostname, int port);
