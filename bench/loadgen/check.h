// Load generator core: the latency histogram, the kinds of error a run
// counts, and the checks that decide whether an answer was right.
//
// Nothing here does I/O or allocates; every function works on caller-owned
// records and is safe to use from one thread per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What can go wrong with one request. A request counts as done only when
// none of these happened.
enum err_kind {
    ERR_REFUSED,     // connect refused: nobody listens
    ERR_RESET,       // the connection was reset (or broke) mid-request
    ERR_WRONG_BYTE,  // a byte of the answer differs from the expected one
    ERR_SHORT_BODY,  // end of stream before the whole answer arrived
    ERR_LONG_BODY,   // more bytes than the answer may have
    ERR_BAD_STATUS,  // status line missing or with another status
    ERR_BAD_HEADER,  // header malformed, wrong line ends, no usable length
    ERR_TIMEOUT,     // no complete answer within the time-out
    ERR_CONNECT,     // any other connect failure (no local port, ...)
    ERR_KINDS
};

// Names used in reports, indexed by err_kind.
extern const char *const err_kind_names[ERR_KINDS];

// Log-linear histogram of nanosecond values: exact below HIST_SUB, above it
// HIST_SUB buckets per power of two, so a percentile read from it is at most
// 1/HIST_SUB (1.6 %) above the true value. Covers the whole uint64 range.
inline constexpr int HIST_SUB_BITS = 6;
inline constexpr int HIST_SUB = 1 << HIST_SUB_BITS;
inline constexpr int HIST_BUCKETS = (64 - HIST_SUB_BITS + 1) * HIST_SUB;

struct latency_hist {
    uint64_t count[HIST_BUCKETS];
    uint64_t total;   // values recorded
    uint64_t sum_ns;  // their sum, for the mean
    uint64_t max_ns;  // the largest value, exact
};

void hist_clear(latency_hist *h);
void hist_record(latency_hist *h, uint64_t ns);
void hist_merge(latency_hist *into, const latency_hist *from);
// The value below which a fraction q (0..1) of the recorded values lie, as
// the upper edge of its bucket (never above the exact maximum); 0 when empty.
uint64_t hist_percentile(const latency_hist *h, double q);

// Case rule of the toggle service: ASCII letters change case, every other
// byte stays.
inline char toggle_byte(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
        return static_cast<char>(u ^ 0x20);
    return c;
}

// What a good HTTP answer looks like.
enum line_ends { LINE_ENDS_ANY, LINE_ENDS_CRLF, LINE_ENDS_LF };

struct http_expect {
    int status;      // the status code, such as 200
    line_ends ends;  // how header lines must end
    bool has_body;   // body must equal body (and Content-length it)
    std::string_view body;
    bool has_whole;          // the whole answer must equal whole, byte for
    std::string_view whole;  // byte (answers without a length, CGI output)
    // A file of a path list: a Content-length of pattern_size, and a body of
    // that many bytes of pattern repeated (see paths.h).
    bool has_pattern = false;
    std::string_view pattern = {};
    uint64_t pattern_size = 0;
};

// Header bytes kept per connection; a longer header is an error.
inline constexpr size_t HTTP_HEAD_MAX = 8192;

// Parse state of one answer, fed as bytes arrive.
struct http_reply {
    char head[HTTP_HEAD_MAX];
    size_t head_len;
    bool head_done;
    int64_t content_length;  // -1 when the header has none
    uint64_t body_len;       // body bytes seen so far
    uint64_t total;          // all bytes seen so far
};

void http_reply_init(http_reply *r);
// Takes the next n bytes of the answer. Returns the err_kind as soon as the
// answer is certainly wrong, else -1.
int http_reply_feed(http_reply *r, const http_expect *x, const char *data, size_t n);
// At end of stream: the err_kind, or -1 when the answer was complete and right.
int http_reply_finish(const http_reply *r, const http_expect *x);
// Whether the answer's last byte has arrived: the whole answer, the body
// its length gives, or the expected body of an answer without a length.
// Only the end of stream says whether the answer was right (nothing may
// follow).
bool http_reply_complete(const http_reply *r, const http_expect *x);
