// filehaven: a restrictive static-file server. The request log and phase
// timing, the table of served file types, and the handler of one connection.
//
// Failure convention: nothing here returns an error to its caller. Every
// event, refusals and failed writes included, is reported through logger,
// which also answers refused clients with a canned response. Nothing here
// ends the thread or the process.
#pragma once

#include "common/common.h"

#include <sys/time.h>

#include <cstddef>
#include <ctime>

// Event kinds of logger.
inline constexpr int ERROR = 42;
inline constexpr int INFO = 44;
inline constexpr int FORBIDDEN = 403;
inline constexpr int NOTFOUND = 404;

// Shown in the usage hint and in the Server header of every served file.
inline constexpr int VERSION = 23;

// Bytes of a request that are read and examined; the request buffer holds
// one more for the terminator, and file chunks of the same size pass
// through it.
inline constexpr int REQUEST_BUFSIZE = 8096;

// Size of a composed log line, terminator included; longer lines are cut.
inline constexpr int LOG_BUFSIZE = 16192;

// Size of the bracketed timestamp text, terminator included.
inline constexpr int STAMP_BUFSIZE = 256;

// One served file type: the ending of the name (no leading dot) and the
// Content-Type sent for it.
struct extension_t {
    const char *ext;
    const char *filetype;
};

// Served file types, searched in this order; the last row is all null.
extern const extension_t extensions[];

// The hand-over record of one accepted connection. The accepting thread
// allocates it with malloc and gives it, with the socket, to one web job,
// which frees the record and closes the socket.
struct param {
    int hit;
    int socketfd;
};

// Composes one log line (no line end) of kind type into buf, cut to fit
// size bytes including the terminator, stamped with the wall-clock time
// *now. num is the number at the end of an INFO line and err the errno shown
// by an ERROR line. Returns the length stored, or 0 (an empty text) for a
// kind that is not listed.
size_t logger_compose(char *buf, size_t size, int type, const char *s1, const char *s2, int num, int err,
                      const timeval *now);

// Formats now as "[YYYY-mm-dd HH:MM:SS.mmm]" in local time into buf (at
// least STAMP_BUFSIZE bytes). The milliseconds are truncated, never rounded.
void logger_stamp(char *buf, size_t size, const timeval *now);

// Reports one event: writes its line, ended by a line feed, to standard
// output with a single write (lines of concurrent callers never mix). For
// FORBIDDEN and NOTFOUND it first sends the whole canned 403 or 404 response
// to socket_fd, reporting a failed send on standard error; for INFO
// socket_fd is the number printed at the end of the line; ERROR ignores it.
// Any other type does nothing. Never closes socket_fd; keeps errno. Blocks
// while the client's or standard output's buffer is full. Safe to call from
// any number of threads at once.
void logger(int type, const char *s1, const char *s2, int socket_fd);

// Sends len bytes of buf to the socket fd whole, completing short and
// interrupted sends; a peer that has gone makes it fail instead of raising
// SIGPIPE. Returns 0, or -1 with errno; *sent (when not null) receives the
// bytes that went out either way. Blocks while the socket's buffer is full,
// but within the limits of pace (rio_sendvn), which every send of one
// answer shares: it fails with ETIMEDOUT once the client has taken no byte
// for the send time-out, with ETIME once it takes less than the minimum
// rate, the socket then set to be reset at its close. A null pace waits for
// ever.
int send_whole(int fd, const char *buf, size_t len, size_t *sent, send_pace_t *pace);

// Whole milliseconds from start to end (monotonic readings), truncated
// toward zero; negative when end comes first.
long calculate_time_diff(struct timespec start, struct timespec end);

// Environment variable that sets the request time-out in seconds.
inline constexpr char FILEHAVEN_TIMEOUT_VAR[] = "FILEHAVEN_REQUEST_TIMEOUT";

// Time every later web call waits for its request to arrive, in
// milliseconds; 0 waits for ever. Set before the first job runs.
void web_set_request_timeout(long timeout_ms);

// Environment variable that sets the send time-out in seconds.
inline constexpr char FILEHAVEN_SEND_TIMEOUT_VAR[] = "FILEHAVEN_SEND_TIMEOUT";

// Time every later web call waits for a client that takes no byte of its
// answer before it gives the answer up, in milliseconds; 0 waits for ever.
// Set before the first job runs.
void web_set_send_timeout(long timeout_ms);

// Environment variable that sets the minimum send rate in bytes a second.
inline constexpr char FILEHAVEN_SEND_MIN_RATE_VAR[] = "FILEHAVEN_SEND_MIN_RATE";

// Fewest bytes a second every later web call's client must take of its
// answer on average over the rate window (send_rate_window_ms: four send
// time-outs) before the answer is given up; 0 for no limit. Set before the
// first job runs.
void web_set_send_min_rate(long bytes_per_second);

// Serves one connection: reads one request, answers it with a file of the
// current directory or a canned refusal, reports each step through logger
// and closes the socket. arg is a param record from malloc; web frees it.
// Blocks until the client has sent something (or closed), at most for the
// request time-out: a client that has sent nothing by then gets no answer,
// the time-out is reported as an ERROR and the socket is closed. Blocks
// while the answer does not fit the socket's buffer, at most for the send
// time-out after the client last took a byte of it and only while it takes
// the answer at the minimum rate: else the answer is given up as an ERROR
// and the connection reset. The job-function form of the thread pool.
void web(void *arg);
