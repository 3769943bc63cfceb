// The answer checks and the histogram of the load generator.
#include "bench/loadgen/check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds an answer in pieces of `step` bytes and returns the verdict: the
// first error kind, or -1 for a right answer.
int verdict(const std::string &answer, const http_expect &x, size_t step)
{
    // Static keeps the 8 KiB header buffer off the stack; the state outlives the call, so each
    // answer must start with http_reply_init.
    static http_reply r;
    http_reply_init(&r);
    for (size_t at = 0; at < answer.size(); at += step) {
        // The last piece may be shorter than step, and a step beyond the answer's size feeds it
        // all at once.
        size_t n = std::min(step, answer.size() - at);
        int err = http_reply_feed(&r, &x, answer.data() + at, n);
        if (err >= 0)
            return err;
    }
    // Reached only when no piece was refused. An empty answer skips the loop and gets its verdict
    // here, ERR_SHORT_BODY.
    return http_reply_finish(&r, &x);
}

// 13 bytes long, the number both headers below give as their length; changing the text means
// changing those too.
const std::string body = "<p>hello</p>\n";
const std::string brisko_ok = "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: 13\r\n"
                              "Content-type: text/html\r\n\r\n" +
                              body;
// Differs from the answer above in its bare line ends and in the capital L of Content-Length, so
// the two together also cover the case-blind name match.
const std::string haven_ok = "HTTP/1.1 200 OK\nServer: plim/23.0\nContent-Length: 13\nConnection: close\n"
                             "Content-Type: text/html\n\n" +
                             body;

// One row of the table: check_body becomes has_body of the expectation, and want is an err_kind or
// -1.
struct reply_case {
    const char *name;
    std::string answer;
    line_ends ends;
    bool check_body;
    int want;
};

TEST(HttpReply, VerdictForEachKindOfAnswer)
{
    // Each bad answer is built to break one rule. The wrong byte replaces a letter without
    // changing the length, so the length check cannot catch it first. The length of 12 fits the 12
    // bytes sent, but not the 13 expected. The endless header has 8192 bytes after its status
    // line, enough to fill HTTP_HEAD_MAX.
    const reply_case cases[] = {
        {"crlf answer", brisko_ok, LINE_ENDS_CRLF, true, -1},
        {"crlf answer, any ends", brisko_ok, LINE_ENDS_ANY, true, -1},
        {"bare lf answer", haven_ok, LINE_ENDS_LF, true, -1},
        {"bare lf where crlf is due", haven_ok, LINE_ENDS_CRLF, true, ERR_BAD_HEADER},
        {"crlf where bare lf is due", brisko_ok, LINE_ENDS_LF, true, ERR_BAD_HEADER},
        {"length only, body not compared", brisko_ok, LINE_ENDS_ANY, false, -1},
        {"wrong byte in the body", brisko_ok.substr(0, brisko_ok.size() - 3) + "X>\n", LINE_ENDS_ANY, true,
         ERR_WRONG_BYTE},
        {"body cut short", brisko_ok.substr(0, brisko_ok.size() - 1), LINE_ENDS_ANY, false, ERR_SHORT_BODY},
        {"body too long", brisko_ok + "x", LINE_ENDS_ANY, false, ERR_LONG_BODY},
        {"header cut short", brisko_ok.substr(0, 30), LINE_ENDS_ANY, false, ERR_SHORT_BODY},
        {"nothing at all", "", LINE_ENDS_ANY, false, ERR_SHORT_BODY},
        {"404 status", "HTTP/1.0 404 Not Found\r\nContent-length: 0\r\n\r\n", LINE_ENDS_ANY, false, ERR_BAD_STATUS},
        {"no status line", "hello\r\n\r\n", LINE_ENDS_ANY, false, ERR_BAD_STATUS},
        {"status without reason", "HTTP/1.1 200\r\nContent-length: 0\r\n\r\n", LINE_ENDS_ANY, false, -1},
        {"no length, body not known", "HTTP/1.0 200 OK\r\n\r\nabc", LINE_ENDS_ANY, false, ERR_BAD_HEADER},
        {"no length, body known", "HTTP/1.0 200 OK\r\n\r\n" + body, LINE_ENDS_ANY, true, -1},
        {"length unlike the file", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n" + body.substr(1), LINE_ENDS_ANY,
         true, ERR_BAD_HEADER},
        {"length not a number", "HTTP/1.0 200 OK\r\nContent-length: 1x\r\n\r\n", LINE_ENDS_ANY, false, ERR_BAD_HEADER},
        {"header never ends", "HTTP/1.0 200 OK\r\n" + std::string(HTTP_HEAD_MAX, 'h'), LINE_ENDS_ANY, false,
         ERR_BAD_HEADER},
    };
    for (const reply_case &c : cases) {
        // The expectation holds only a view of body, which lives at namespace scope and so
        // outlasts it.
        http_expect x{200, c.ends, c.check_body, body, false, {}};
        // Whole, byte by byte and in odd pieces: the verdict must not
        // depend on how the stream was cut.
        for (size_t step : {size_t{1}, size_t{7}, c.answer.size() + 1})
            EXPECT_EQ(verdict(c.answer, x, step), c.want) << c.name << ", pieces of " << step;
    }
}

TEST(HttpReply, WholeAnswerComparedByteForByte)
{
    // This answer has no Content-length, which the header check would refuse without a known body;
    // comparing it whole avoids that check.
    const std::string whole =
        "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-type: text/plain\r\n\r\nargs=1\n";
    // With has_whole set, the status, line ends and body fields are not looked at.
    http_expect x{200, LINE_ENDS_ANY, false, {}, true, whole};
    EXPECT_EQ(verdict(whole, x, 5), -1);
    EXPECT_EQ(verdict(whole.substr(0, whole.size() - 2), x, 5), ERR_SHORT_BODY);
    EXPECT_EQ(verdict(whole + "z", x, 5), ERR_LONG_BODY);
    std::string wrong = whole;
    // Turns the 1 of args=1 into a 2, well past the first line end, so the kind is a wrong byte
    // and not a bad status.
    wrong[wrong.size() - 2] = '2';
    EXPECT_EQ(verdict(wrong, x, 5), ERR_WRONG_BYTE);
    // Differs at index 9, inside the status line, which makes the same comparison report a bad
    // status.
    EXPECT_EQ(verdict("HTTP/1.0 500 Oops\r\n\r\n", x, 5), ERR_BAD_STATUS);
}

TEST(HttpReply, CompleteAtTheLastByteOfTheAnswer)
{
    // Fed byte by byte, an answer is complete exactly when its last byte
    // has arrived, however its end is known.
    struct Case {
        const char *name;
        std::string answer;
        http_expect x;
    };
    // Its end can be told only from the 13 bytes of the expected body.
    const std::string no_length = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n" + body;
    const Case cases[] = {
        {"by its length", brisko_ok, {200, LINE_ENDS_ANY, false, {}, false, {}}},
        {"by its length, body compared", haven_ok, {200, LINE_ENDS_LF, true, body, false, {}}},
        {"no length, by the expected body", no_length, {200, LINE_ENDS_ANY, true, body, false, {}}},
        {"the whole answer", brisko_ok, {200, LINE_ENDS_ANY, false, {}, true, brisko_ok}},
        {"empty body", "HTTP/1.0 200 OK\r\nContent-length: 0\r\n\r\n", {200, LINE_ENDS_ANY, false, {}, false, {}}},
    };
    for (const Case &c : cases) {
        static http_reply r;
        http_reply_init(&r);
        // 0 means not complete yet. The loop stops at the first complete report, so one that comes
        // too early leaves a number below the answer's size.
        size_t whole_at = 0;
        for (size_t i = 0; i < c.answer.size() && whole_at == 0; i++) {
            ASSERT_EQ(http_reply_feed(&r, &c.x, c.answer.data() + i, 1), -1) << c.name << ", byte " << i;
            if (http_reply_complete(&r, &c.x))
                whole_at = i + 1;
        }
        // For the empty body this is the last byte of the header, where 0 body bytes already
        // satisfy a length of 0.
        EXPECT_EQ(whole_at, c.answer.size()) << c.name;
        EXPECT_EQ(http_reply_finish(&r, &c.x), -1) << c.name;
    }
}

TEST(Histogram, PercentilesWithinOneBucket)
{
    // Each histogram takes about 30 KB for its 3776 counters, so they are static here rather than
    // on the stack.
    static latency_hist h;
    hist_clear(&h);
    EXPECT_EQ(hist_percentile(&h, 0.5), 0u);
    for (uint64_t v = 1; v <= 100000; v++)
        hist_record(&h, v * 1000);  // 1 us .. 100 ms, evenly
    EXPECT_EQ(h.total, 100000u);
    EXPECT_EQ(h.max_ns, 100000000u);
    // 100000000 falls in a bucket that ends at 100663295, so an exact result shows that the
    // recorded maximum caps the edge.
    EXPECT_EQ(hist_percentile(&h, 1.0), 100000000u);
    for (double q : {0.5, 0.9, 0.99, 0.999}) {
        // The values are evenly spaced up to 1e8, so the q-quantile is q * 1e8; for 0.5 that is
        // 50000000.
        double exact = q * 1e8;
        double got = static_cast<double>(hist_percentile(&h, q));
        EXPECT_GE(got, exact) << q;
        // Allows one bucket's width, 1/64 of the value, plus one 1000 ns step of the input. For
        // 0.5 the bucket ends at 50331647, and the bound is 50782250.
        EXPECT_LE(got, exact * (1.0 + 1.0 / HIST_SUB) + 1000) << q;
    }

    static latency_hist a, b;
    hist_clear(&a);
    hist_clear(&b);
    hist_record(&a, 5);
    // The largest possible value must land in the last bucket, not past the end of the array.
    hist_record(&b, UINT64_MAX);
    hist_merge(&a, &b);
    EXPECT_EQ(a.total, 2u);
    // Of two values, 0.5 gives rank 1, and 5 is below HIST_SUB, so its bucket holds that value
    // alone.
    EXPECT_EQ(hist_percentile(&a, 0.5), 5u);
    EXPECT_EQ(hist_percentile(&a, 1.0), UINT64_MAX);
}

TEST(ToggleByte, OnlyAsciiLettersChange)
{
    for (int c = 0; c < 256; c++) {
        char in = static_cast<char>(c);
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Compared as unsigned char, because where char is signed a byte such as 0xe9 would turn
        // into a negative int and not match c.
        EXPECT_EQ(static_cast<unsigned char>(toggle_byte(in)), letter ? (c ^ 0x20) : c) << c;
    }
}

}  // namespace
