// Latency histogram and answer checks of the load generator.
#include "bench/loadgen/check.h"

#include <algorithm>
#include <cstring>

// Measures latency in fixed-size histograms and judges HTTP answers while their bytes are still
// arriving. A recorded value picks a bucket, and a percentile walks the buckets back to a value.
// An http_reply must be initialised, then fed each received piece in order until a feed returns an
// error kind, and finished at end of stream. Feeding checks the header once, as soon as it is
// whole, then compares body bytes on arrival without storing them.
const char *const err_kind_names[ERR_KINDS] = {
    "refused", "reset", "wrong_byte", "short_body", "long_body", "bad_status", "bad_header", "timeout", "connect",
};

// Values from HIST_SUB up keep their top seven bits. For 200 the highest bit is 7, so shift is 1,
// sub is 100 - 64 = 36 and the bucket is 2 * 64 + 36 = 164.
static int bucket_of(uint64_t v)
{
    if (v < HIST_SUB)
        return static_cast<int>(v);
    // The return above also keeps zero away from __builtin_clzll, whose result is undefined for
    // it.
    int msb = 63 - __builtin_clzll(v);
    int shift = msb - HIST_SUB_BITS;
    int sub = static_cast<int>(v >> shift) - HIST_SUB;
    return (shift + 1) * HIST_SUB + sub;
}

// Inverse of bucket_of, giving the largest value a bucket holds: bucket 164 has shift 1 and sub
// 36, so it spans 200 to 201. Change both functions together.
static uint64_t bucket_top(int b)
{
    if (b < HIST_SUB)
        return static_cast<uint64_t>(b);
    int shift = b / HIST_SUB - 1;
    uint64_t sub = static_cast<uint64_t>(b % HIST_SUB);
    uint64_t low = (sub + HIST_SUB) << shift;
    return low + ((uint64_t{1} << shift) - 1);
}

void hist_clear(latency_hist *h)
{
    memset(h, 0, sizeof(*h));
}

void hist_record(latency_hist *h, uint64_t ns)
{
    h->count[bucket_of(ns)]++;
    h->total++;
    h->sum_ns += ns;
    h->max_ns = std::max(h->max_ns, ns);
}

// Adds bucket by bucket, so the result equals one histogram that had recorded both sets of values.
void hist_merge(latency_hist *into, const latency_hist *from)
{
    for (int b = 0; b < HIST_BUCKETS; b++)
        into->count[b] += from->count[b];
    into->total += from->total;
    into->sum_ns += from->sum_ns;
    into->max_ns = std::max(into->max_ns, from->max_ns);
}

uint64_t hist_percentile(const latency_hist *h, double q)
{
    if (h->total == 0)
        return 0;
    // The rank of the q-quantile, counted from 1; q = 1 is the maximum.
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(h->total) + 0.999999);
    // The added fraction rounds the rank up: q = 0.5 of 5 values gives 3. The clamp makes q = 0
    // mean the smallest value's bucket and stops rounding from passing the total.
    rank = std::clamp<uint64_t>(rank, 1, h->total);
    uint64_t seen = 0;
    for (int b = 0; b < HIST_BUCKETS; b++) {
        seen += h->count[b];
        if (seen >= rank)
            return std::min(bucket_top(b), h->max_ns);
    }
    return h->max_ns;
}

void http_reply_init(http_reply *r)
{
    r->head_len = 0;
    r->head_done = false;
    // Zero is a valid length, so "none seen" needs a negative value.
    r->content_length = -1;
    r->body_len = 0;
    r->total = 0;
}

// Only the line is folded to lower case, so name must be given in lower case.
static bool name_is(std::string_view line, std::string_view name)
{
    if (line.size() < name.size())
        return false;
    for (size_t i = 0; i < name.size(); i++) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
        if (c != name[i])
            return false;
    }
    return true;
}

// Checks the complete header (status line, line ends, length) once its end
// has been found.
static int check_head(http_reply *r, const http_expect *x)
{
    std::string_view head(r->head, r->head_len);
    size_t eol = head.find('\n');
    std::string_view status = head.substr(0, eol);
    if (!status.empty() && status.back() == '\r')
        status.remove_suffix(1);
    // "HTTP/1.x NNN" and then the end or a blank before the reason.
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
        (status.size() > 12 && status[12] != ' '))
        return ERR_BAD_STATUS;
    int code = 0;
    for (size_t i = 9; i < 12; i++) {
        if (status[i] < '0' || status[i] > '9')
            return ERR_BAD_STATUS;
        code = code * 10 + (status[i] - '0');
    }
    if (code != x->status)
        return ERR_BAD_STATUS;

    for (size_t i = 0; i < head.size(); i++) {
        if (head[i] != '\n')
            continue;
        bool cr = i > 0 && head[i - 1] == '\r';
        if ((x->ends == LINE_ENDS_CRLF && !cr) || (x->ends == LINE_ENDS_LF && cr))
            return ERR_BAD_HEADER;
    }

    size_t pos = eol + 1;
    while (pos < head.size()) {
        size_t end = head.find('\n', pos);
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        if (!name_is(line, "content-length:"))
            continue;
        std::string_view value = line.substr(15);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.remove_suffix(1);
        // Eighteen digits always fit in int64_t, so the sum below cannot overflow.
        if (value.empty() || value.size() > 18)
            return ERR_BAD_HEADER;
        int64_t n = 0;
        for (char c : value) {
            if (c < '0' || c > '9')
                return ERR_BAD_HEADER;
            n = n * 10 + (c - '0');
        }
        // A repeated Content-length is accepted only if it gives the same number.
        if (r->content_length >= 0 && r->content_length != n)
            return ERR_BAD_HEADER;
        r->content_length = n;
    }
    if (x->has_pattern && (r->content_length < 0 || static_cast<uint64_t>(r->content_length) != x->pattern_size))
        return ERR_BAD_HEADER;
    // Without a length, only a known expected body can tell where the answer ends.
    if (r->content_length < 0 && !x->has_body)
        return ERR_BAD_HEADER;
    if (x->has_body && r->content_length >= 0 && static_cast<uint64_t>(r->content_length) != x->body.size())
        return ERR_BAD_HEADER;
    return -1;
}

// Compares an answer against the one whole answer it must be.
static int feed_whole(http_reply *r, const http_expect *x, const char *data, size_t n)
{
    size_t at = r->total;
    for (size_t i = 0; i < n; i++, at++) {
        if (at >= x->whole.size())
            return ERR_LONG_BODY;
        // A difference up to and including the first line end counts as a wrong status, a later
        // one as a wrong byte.
        if (data[i] != x->whole[at])
            return at <= x->whole.find('\n') ? ERR_BAD_STATUS : ERR_WRONG_BYTE;
    }
    r->total += n;
    return -1;
}

// Whether n body bytes from offset at are those of pattern repeated: the
// pattern's line is compared piece by piece, not byte by byte.
static bool pattern_matches(std::string_view pattern, uint64_t at, const char *data, size_t n)
{
    size_t period = pattern.size();
    // Pieces can start anywhere in the pattern: with a period of 3, offset 7 starts at index 1.
    // The pattern must not be empty, or this divides by zero.
    size_t in = static_cast<size_t>(at % period);
    while (n > 0) {
        size_t take = std::min(n, period - in);
        if (memcmp(data, pattern.data() + in, take) != 0)
            return false;
        data += take;
        n -= take;
        in = 0;
    }
    return true;
}

int http_reply_feed(http_reply *r, const http_expect *x, const char *data, size_t n)
{
    if (x->has_whole)
        return feed_whole(r, x, data, n);

    size_t used = 0;
    if (!r->head_done) {
        size_t old = r->head_len;
        size_t take = std::min(n, HTTP_HEAD_MAX - old);
        memcpy(r->head + old, data, take);
        r->head_len += take;
        // The header ends at a line end followed by an empty line; the
        // search starts early enough to catch an end split across reads.
        size_t from = old >= 2 ? old - 2 : 0;
        size_t end = 0;
        for (size_t i = from; i < r->head_len && end == 0; i++) {
            if (r->head[i] != '\n')
                continue;
            if (i + 1 < r->head_len && r->head[i + 1] == '\n')
                end = i + 2;
            else if (i + 2 < r->head_len && r->head[i + 1] == '\r' && r->head[i + 2] == '\n')
                end = i + 3;
        }
        if (end == 0) {
            r->total += n;
            return r->head_len == HTTP_HEAD_MAX ? ERR_BAD_HEADER : -1;
        }
        // Counts the bytes of this piece that belong to the header. With 100 bytes held before and
        // the header ending at 120, the first 20 are header and the rest is body.
        used = end - old;
        // Cuts off body bytes that were copied along, so check_head sees the header alone.
        r->head_len = end;
        r->head_done = true;
        int err = check_head(r, x);
        if (err >= 0)
            return err;
    }

    const char *body = data + used;
    size_t m = n - used;
    uint64_t limit = r->content_length >= 0 ? static_cast<uint64_t>(r->content_length) : x->body.size();
    // Must come before the comparison below, which would otherwise read past the end of the
    // expected body.
    if (r->body_len + m > limit)
        return ERR_LONG_BODY;
    if (x->has_body && memcmp(body, x->body.data() + r->body_len, m) != 0)
        return ERR_WRONG_BYTE;
    if (x->has_pattern && !pattern_matches(x->pattern, r->body_len, body, m))
        return ERR_WRONG_BYTE;
    r->body_len += m;
    r->total += n;
    return -1;
}

// Only shortness is left to detect here, since http_reply_feed has already reported wrong or
// surplus bytes.
int http_reply_finish(const http_reply *r, const http_expect *x)
{
    return http_reply_complete(r, x) ? -1 : ERR_SHORT_BODY;
}

bool http_reply_complete(const http_reply *r, const http_expect *x)
{
    if (x->has_whole)
        return r->total >= x->whole.size();
    // Without this, an answer whose expected body is empty would look complete before its header
    // had arrived, as 0 >= 0.
    if (!r->head_done)
        return false;
    uint64_t want = r->content_length >= 0 ? static_cast<uint64_t>(r->content_length) : x->body.size();
    return r->body_len >= want;
}
