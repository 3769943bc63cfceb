// Fuzz target for the load generator's answer checker: http_reply_feed and
// http_reply_finish judge what a server sends, in whatever pieces it comes.
//
// Input layout: byte 0 picks the expectation (bits 0-1 the status out of
// 200, 403, 404, 501; bits 2-3 the line ends; bit 4 a body to compare; bit
// 5 a whole answer to compare instead; bit 6 judges the right answer built
// from the expectation rather than the input's own). Byte 1 is the length c
// of the chunk script that follows (cut to what is there); then two bytes
// give the length of the expected body or whole answer, those bytes follow,
// and the rest is the answer. Each script byte is the size of the next
// piece fed (0 feeds an empty piece); once the script runs out the rest
// goes in one piece.
//
// The rules checked: the verdict is the same for every way of cutting the
// answer into pieces and for feeding it whole; an answer judged right
// really is right (it is the whole answer, or a header with the status,
// the line ends and the length asked for, followed by exactly the body);
// and the right answer built from an expectation is always judged right.
#include "bench/loadgen/check.h"
#include "tests/fuzz/site.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int STATUSES[] = {200, 403, 404, 501};

// The verdict for answer fed in pieces of the script's sizes: the first
// err_kind that feeding or finishing returns, or -1 for a right answer.
int judge(const http_expect *x, std::string_view answer, const uint8_t *script, size_t script_len)
{
    // Heap-allocated like a connection's record, so ASan sees the edges.
    http_reply *r = new http_reply;
    http_reply_init(r);
    int verdict = -1;
    size_t at = 0, step = 0;
    while (at < answer.size() && verdict < 0) {
        size_t n = step < script_len ? script[step++] : answer.size() - at;
        if (n > answer.size() - at)
            n = answer.size() - at;
        // A copy of exactly the piece: reading past it is a fault.
        char *piece = new char[n == 0 ? 1 : n];
        memcpy(piece, answer.data() + at, n);
        verdict = http_reply_feed(r, x, piece, n);
        delete[] piece;
        at += n;
    }
    if (verdict < 0)
        verdict = http_reply_finish(r, x);
    delete r;
    if (verdict < -1 || verdict >= ERR_KINDS)
        fuzz_fail("check", "verdict is no err_kind", std::string(answer));
    return verdict;
}

// The right answer for x, built as a server would send it.
std::string right_answer(const http_expect *x, uint8_t style)
{
    if (x->has_whole)
        return std::string(x->whole);
    const char *eol = x->ends == LINE_ENDS_LF || (x->ends == LINE_ENDS_ANY && (style & 1)) ? "\n" : "\r\n";
    std::string a = "HTTP/1." + std::to_string(style >> 7) + " " + std::to_string(x->status) + " Some Reason" + eol;
    a += std::string(style & 2 ? "content-LENGTH:" : "Content-length: ") + std::to_string(x->body.size()) + eol;
    a += std::string("Server: fuzz") + eol + eol;
    return a + std::string(x->body);
}

// An independent reading of what a right answer is.
bool really_right(const http_expect *x, std::string_view a)
{
    if (x->has_whole)
        return a == x->whole;
    size_t end = std::string_view::npos, body_at = 0;
    for (size_t i = 0; i + 1 < a.size(); i++) {
        if (a[i] == '\n' && a[i + 1] == '\n') {
            end = i;
            body_at = i + 2;
            break;
        }
        if (a[i] == '\n' && i + 2 < a.size() && a[i + 1] == '\r' && a[i + 2] == '\n') {
            end = i;
            body_at = i + 3;
            break;
        }
    }
    if (end == std::string_view::npos || body_at > HTTP_HEAD_MAX)
        return false;
    std::string_view head = a.substr(0, body_at), body = a.substr(body_at);
    if (head.substr(0, 7) != "HTTP/1." || head.size() < 12 || head.substr(9, 3) != std::to_string(x->status))
        return false;
    for (size_t i = 0; i < head.size(); i++) {
        if (head[i] != '\n')
            continue;
        bool cr = i > 0 && head[i - 1] == '\r';
        if ((x->ends == LINE_ENDS_CRLF && !cr) || (x->ends == LINE_ENDS_LF && cr))
            return false;
    }
    if (x->has_body && body != x->body)
        return false;
    // The announced length, where there is one, is the body's; without a
    // body to compare it is the only thing that says where the answer ends.
    std::string lower(head);
    for (char &c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    size_t at = lower.find("\ncontent-length:");
    if (at == std::string::npos)
        return x->has_body;
    size_t digits = lower.find_first_not_of(" \t", at + 16);
    return digits != std::string::npos && strtoull(lower.c_str() + digits, nullptr, 10) == body.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    uint8_t mode = data[0];
    size_t script_len = data[1];
    if (script_len > size - 2)
        script_len = size - 2;
    const uint8_t *script = data + 2;
    const uint8_t *rest = data + 2 + script_len;
    size_t rest_len = size - 2 - script_len;
    size_t want_len = 0;
    if (rest_len >= 2) {
        want_len = rest[0] | (static_cast<size_t>(rest[1]) << 8);
        rest += 2;
        rest_len -= 2;
    }
    if (want_len > rest_len)
        want_len = rest_len;
    std::string want(reinterpret_cast<const char *>(rest), want_len);
    std::string given(reinterpret_cast<const char *>(rest + want_len), rest_len - want_len);

    http_expect x{};
    x.status = STATUSES[mode & 3];
    x.ends = static_cast<line_ends>(((mode >> 2) & 3) % 3);
    x.has_body = (mode & 0x10) != 0;
    x.has_whole = (mode & 0x20) != 0;
    if (x.has_whole)
        x.whole = want;
    else
        x.body = want;

    std::string answer = (mode & 0x40) ? right_answer(&x, script_len > 0 ? script[0] : 0) : given;
    int cut = judge(&x, answer, script, script_len);
    int whole = judge(&x, answer, nullptr, 0);
    if ((cut < 0) != (whole < 0))
        fuzz_fail("check", cut < 0 ? "right in pieces, wrong whole" : "wrong in pieces, right whole", answer);
    if (cut < 0 && !really_right(&x, answer))
        fuzz_fail("check", "a wrong answer was judged right", answer);
    if ((mode & 0x40) && cut >= 0)
        fuzz_fail("check", (std::string("the right answer was judged ") + err_kind_names[cut]).c_str(), answer);
    return 0;
}
