// The brisko HTTP/1.0 request transaction shared by brisko, briskofork and
// briskothread: request and header logging, routing, static files, CGI
// programs and error pages.
//
// Failure convention: the request functions return nothing. Every refusal is
// answered to the client with an error page; write failures (a client that
// went away) are not reported and never end the process, because the servers
// ignore SIGPIPE. Only the static answer reports, for the transaction to log
// an answer given up at the send time-out. No function here closes the
// connection it is given.
#pragma once

#include "common/common.h"

#include <sys/stat.h>
#include <sys/types.h>

// One row of the file-ending table: ext keeps its leading dot.
struct extension_t {
    const char *ext;
    const char *filetype;
};

// File endings and the MIME types sent for them, ended by a null row.
extern const extension_t extensions[];

// Type sent for a name that matches no row of extensions.
inline constexpr char DEFAULT_FILETYPE[] = "text/html";
// Room get_filetype needs: the longest type of the table plus its NUL.
inline constexpr size_t FILETYPE_SIZE = sizeof("image/jpeg");

// One transaction on fd with hit number hit: reads and logs the request line
// and the header lines, then answers with a file, a CGI program's output or an
// error page. Blocks until the client has sent the empty line that ends the
// header (or goes away) and, for CGI content, until the program has ended.
// A request whose header has not all arrived within the request time-out of
// its start is not answered: the time-out is logged and the call returns.
// Before it returns it discards whatever input has already arrived unread, so
// that closing fd does not reset the connection under the answer.
void process_trans(int fd, int hit);

// Reads and logs header lines up to the empty line "\r\n" (or the end of the
// stream), numbering them from rhn + 1, then logs the end of request hit.
void read_requesthdrs(rio_t *rp, int hit, int rhn);

// 1 when uri holds no "cgi-bin", else 0.
int is_static(const char *uri);

// Writes "." + uri (+ "index.html" after a final "/") into filename, which
// holds MAXLINE bytes. Returns false when that name does not fit; filename
// then holds a cut copy that must not be used to open a file.
bool parse_static_uri(const char *uri, char *filename);

// Cuts uri at its first "?", writes what follows into cgiargs (empty without
// a "?") and "." + the cut uri into filename; both hold MAXLINE bytes and uri
// is at most MAXLINE - 1 bytes long. Returns false when the file name does not
// fit, as parse_static_uri does.
bool parse_dynamic_uri(char *uri, char *filename, char *cgiargs);

// True when filename has a segment that is exactly ".." (between slashes or
// at either end).
bool has_dotdot_segment(const char *filename);

// Sends one complete error response: status line, Content-type line,
// Content-length line with the empty line, then the page; four writes. cause
// comes from the request and is HTML-escaped; the other texts are the
// server's own. The page never exceeds MAXLINE - 1 bytes: a long cause is cut
// at a UTF-8 character boundary.
void error_request(int fd, const char *cause, const char *errnum, const char *shortmsg, const char *description);

// Builds the error page for these texts into page (MAXLINE bytes) and returns
// its length; error_request sends exactly this.
size_t build_error_page(char *page, const char *cause, const char *errnum, const char *shortmsg,
                        const char *description);

// The refusals of the transaction, each one error_request with its texts:
// an unsupported method (501, cause the method token), a file whose status
// cannot be had (404), a static file that is not a readable regular file
// (403) and a CGI program that is not an executable regular file (403).
void refuse_method(int fd, const char *method);
void refuse_not_found(int fd, const char *filename);
void refuse_unreadable(int fd, const char *filename);
void refuse_unrunnable(int fd, const char *filename);

// Writes the MIME type for filename's ending into filetype (FILETYPE_SIZE
// bytes at least); the ending is compared byte for byte, with letter case.
void get_filetype(const char *filename, char *filetype);

// Answers with the file filename of filesize bytes: opens and maps it first,
// then sends the four header lines and the mapped bytes in one gathering
// write (continued with what is left after a short one); a body of 64 KiB
// or more goes from the mapping without a copy (rio_send_mapped), behind
// the header in the same packets. A file that cannot be opened or mapped
// gets the 403 refusal instead (404 when it no longer exists). Sizes of
// 2 GiB and more are served whole. A client that takes
// no byte of the answer for the send time-out (brisko_set_send_timeout), or
// takes it more slowly than the minimum rate (brisko_set_send_min_rate), is
// given up, its connection set to be reset when it is closed (rio_sendvn).
// Returns 0, or -1 when the answer did not go out whole, errno telling why:
// ETIMEDOUT for the send time-out, ETIME for the minimum rate, the write's
// own otherwise (a client that went away).
int feed_static(int fd, const char *filename, off_t filesize);

// feed_static for a request that has just taken the status st of filename:
// the same answer and result, but the file's mapping is kept for later
// requests and reused while their status shows the same, unchanged file,
// under a budget of mapped bytes (brisko/mapcache.h). Safe to call from
// many threads at once.
int feed_static_file(int fd, const char *filename, const struct stat *st);

// Answers with the output of the CGI program filename: sends the status and
// Server lines, starts the program with the connection as its standard output
// and a pipe as its standard input, writes cgiargs and its NUL to the pipe
// and waits for that program (only) to end. The program inherits none of the
// server's own close-on-exec descriptors.
void feed_dynamic(int fd, const char *filename, const char *cgiargs);

// Time every later process_trans gives its client to send the whole request,
// in milliseconds; 0 waits for ever. Set before the first transaction.
void brisko_set_request_timeout(long timeout_ms);

// Environment variable that sets the request time-out in seconds.
inline constexpr char BRISKO_TIMEOUT_VAR[] = "BRISKO_REQUEST_TIMEOUT";

// Time every later static answer may go without the client taking one byte
// of it, in milliseconds, before it is given up; 0 waits for ever. Set
// before the first transaction.
void brisko_set_send_timeout(long timeout_ms);

// Environment variable that sets the send time-out in seconds.
inline constexpr char BRISKO_SEND_TIMEOUT_VAR[] = "BRISKO_SEND_TIMEOUT";

// Fewest bytes a second every later static answer's client must take on
// average over the rate window (send_rate_window_ms: four send time-outs)
// before the answer is given up; 0 for no limit. Set before the first
// transaction.
void brisko_set_send_min_rate(long bytes_per_second);

// Environment variable that sets the minimum send rate in bytes a second.
inline constexpr char BRISKO_SEND_MIN_RATE_VAR[] = "BRISKO_SEND_MIN_RATE";

// Shared start-up of the three servers: checks the command line (usage on
// standard error and exit status 1 when it is wrong), takes the request
// time-out from BRISKO_TIMEOUT_VAR, the send time-out from
// BRISKO_SEND_TIMEOUT_VAR and the minimum send rate from
// BRISKO_SEND_MIN_RATE_VAR and returns the port read from argv[1].
int brisko_port(int argc, char **argv);

// Opens the listening socket on port, or reports on standard error which port
// failed and why and ends the process with status 1.
int brisko_listen(const char *prog, int port);
