// Error pages: sizes, escaping of the request's text, the cut of a long
// cause, and the four writes of a response.
#include "brisko/brisko.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The page exactly as the formats give it, for a cause that needs no
// escaping and no cut.
std::string expected_page(const std::string &cause, const std::string &errnum, const std::string &shortmsg,
                          const std::string &description)
{
    return "<html><title>错误请求</title><body bgcolor=\"#ffffff\">\r\n<h1>" + errnum + " " + shortmsg +
           "</h1>\r\n<p>" + description + ": " + cause + "</p>\r\n<hr><em>brisko Web服务器</em>\r\n";
}

// Every write on a SOCK_SEQPACKET socket arrives as a record of its own, so
// the records show how the response was split into writes.
struct record_pair {
    int fds[2] = {-1, -1};
    record_pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    }
    ~record_pair()
    {
        // records() leaves fds[1] at -1 after closing it, so the writing end is closed here only
        // when records() never ran.
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // Closing the writing end first is what ends the loop: recv hands out the queued records and
    // then returns 0, where an open peer would leave it waiting. Nothing can be sent through the
    // pair afterwards, so each response needs a pair of its own.
    std::vector<std::string> records()
    {
        close(fds[1]);
        fds[1] = -1;
        std::vector<std::string> got;
        // recv drops the part of a record that does not fit, so the buffer must hold the longest
        // write, a page of up to MAXLINE - 1 bytes.
        std::string buf(1 << 16, '\0');
        ssize_t n;
        while ((n = recv(fds[0], buf.data(), buf.size(), 0)) > 0)
            got.emplace_back(buf.data(), static_cast<size_t>(n));
        return got;
    }
};

std::string page_of(const char *cause, const char *errnum, const char *shortmsg, const char *description)
{
    char page[MAXLINE];
    size_t len = build_error_page(page, cause, errnum, shortmsg, description);
    // The returned length must be the position of the first NUL: the page is terminated there and
    // has none earlier.
    EXPECT_EQ(strlen(page), len);
    return {page, len};
}

// Enough to notice a split character: "中" cut to two bytes still asks for three and runs past the
// end, which gives false.
bool is_whole_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

}  // namespace

TEST(ErrorPage, SizesOfTheRefusals)
{
    // The sizes are literals, so a change made alike to the page and to expected_page still shows
    // up. They count UTF-8 bytes: "POST" adds 4 to the 164 of the empty cause.
    const struct row {
        const char *cause, *errnum, *shortmsg, *description;
        size_t size;
    } rows[] = {
        {"", "501", "未实现", "本服务器不支持该请求方法", 164},
        {"POST", "501", "未实现", "本服务器不支持该请求方法", 168},
        {"./dir", "403", "禁止访问", "服务器无权读取该文件", 166},
        {"./nosuch.html", "404", "未找到", "服务器无法找到该文件", 171},
    };
    for (const row &r : rows) {
        std::string page = page_of(r.cause, r.errnum, r.shortmsg, r.description);
        EXPECT_EQ(page, expected_page(r.cause, r.errnum, r.shortmsg, r.description)) << "cause '" << r.cause << "'";
        EXPECT_EQ(page.size(), r.size) << "cause '" << r.cause << "'";
    }
    // An empty cause still leaves the separator after the description.
    EXPECT_NE(page_of("", "501", "未实现", "本服务器不支持该请求方法").find("<p>本服务器不支持该请求方法: </p>"),
              std::string::npos);
}

TEST(ErrorPage, EscapesTheCause)
{
    // The last row shows that an apostrophe and multi-byte characters pass through unchanged.
    const struct row {
        const char *cause;
        const char *in_page;
    } rows[] = {
        {"./<b>", "./&lt;b&gt;"},         {"./a&b", "./a&amp;b"}, {"./\"q\"", "./&quot;q&quot;"},
        {"<&>\"", "&lt;&amp;&gt;&quot;"}, {"./中文'", "./中文'"},
    };
    for (const row &r : rows) {
        std::string page = page_of(r.cause, "404", "未找到", "服务器无法找到该文件");
        EXPECT_EQ(page, expected_page(r.in_page, "404", "未找到", "服务器无法找到该文件")) << "cause " << r.cause;
    }
}

TEST(ErrorPage, LongCauseIsCutAtACharacterBoundary)
{
    // Each row repeats its characters past the page's room; pieces are what
    // each character becomes. ASCII fills the page to the last byte; longer
    // characters and references stop short of it rather than being split.
    const struct row {
        std::string name;
        std::vector<std::string> chars, pieces;
    } rows[] = {
        {"ascii", {"a"}, {"a"}},
        {"three-byte", {"中"}, {"中"}},
        {"reference", {"&"}, {"&amp;"}},
        {"mixed", {"x", "中"}, {"x", "中"}},
        {"two-byte and reference", {"é", "<"}, {"é", "&lt;"}},
    };
    // With an empty cause the page is only its fixed parts; taking the tail off leaves all that
    // comes before the cause.
    std::string head = expected_page("", "404", "未找到", "服务器无法找到该文件");
    std::string tail = "</p>\r\n<hr><em>brisko Web服务器</em>\r\n";
    head.resize(head.size() - tail.size());
    for (const row &r : rows) {
        std::string cause;
        // At least MAXLINE bytes even before escaping, so no row's cause can fit whole.
        while (cause.size() < MAXLINE)
            for (const std::string &c : r.chars)
                cause += c;
        std::string page = page_of(cause.c_str(), "404", "未找到", "服务器无法找到该文件");
        EXPECT_LE(page.size(), static_cast<size_t>(MAXLINE - 1)) << r.name;
        // The cut comes at the first piece that does not fit. The longest piece here, "&amp;", has
        // 5 bytes, so at most 4 bytes stay unused and the page has at least MAXLINE - 1 - 4.
        EXPECT_GT(page.size(), static_cast<size_t>(MAXLINE - 1 - 5)) << r.name;
        // One-byte pieces always fit while a byte is left, so here nothing may stay unused.
        if (r.name == "ascii") {
            EXPECT_EQ(page.size(), static_cast<size_t>(MAXLINE - 1));
        }
        // Fatal checks, because the substr below takes the cause to be exactly what lies between
        // this head and this tail.
        ASSERT_EQ(page.compare(0, head.size(), head), 0) << r.name;
        ASSERT_EQ(page.compare(page.size() - tail.size(), tail.size(), tail), 0) << r.name;
        std::string inserted = page.substr(head.size(), page.size() - head.size() - tail.size());
        EXPECT_TRUE(is_whole_utf8(inserted)) << r.name;
        // What went in is the escaped cause up to a whole piece.
        std::string want;
        // Adds whole pieces until want is at least as long as the inserted text. A split piece
        // would make want overshoot and the comparison fail: "&amp;&am" has 8 bytes, want would
        // reach 10.
        for (size_t i = 0; want.size() < inserted.size(); i++)
            want += r.pieces[i % r.pieces.size()];
        EXPECT_EQ(inserted, want) << r.name;
    }
}

TEST(ErrorRequest, SendsFourWritesWithMatchingLength)
{
    record_pair pair;
    error_request(pair.fds[1], "./nosuch.html", "404", "未找到", "服务器无法找到该文件");
    std::vector<std::string> got = pair.records();
    // Fatal, since the lines below index the four records.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "HTTP/1.0 404 未找到\r\n");
    EXPECT_EQ(got[1], "Content-type: text/html; charset=utf-8\r\n");
    // 171 is the page size that the table of refusals gives for this same cause.
    EXPECT_EQ(got[2], "Content-length: 171\r\n\r\n");
    EXPECT_EQ(got[3], expected_page("./nosuch.html", "404", "未找到", "服务器无法找到该文件"));
}

TEST(ErrorRequest, LengthCountsEscapedAndCutBytes)
{
    // Escaped in full this would take 36000 bytes, four for each "<", so the length sent must come
    // from the finished page and not from the cause.
    std::string lt(9000, '<');
    const char *causes[] = {"./a<b>&\"c\"", lt.c_str()};
    for (const char *cause : causes) {
        record_pair pair;
        error_request(pair.fds[1], cause, "404", "未找到", "服务器无法找到该文件");
        std::vector<std::string> got = pair.records();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[2], "Content-length: " + std::to_string(got[3].size()) + "\r\n\r\n");
        // The search starts just past "<p>", and the next "<" must already be the one of "</p>":
        // no "<" of the cause may reach the page unescaped.
        EXPECT_EQ(got[3].find('<', got[3].find("<p>") + 3), got[3].find("</p>"));
    }
}

TEST(ErrorRequest, WritesToAClosedPeerFailQuietly)
{
    // With the default action the first write to the closed peer would end the whole test process.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    close(fds[0]);
    // There is no result to check: the test passes when all the failing writes have been tried and
    // the call returns.
    error_request(fds[1], "./x", "404", "未找到", "服务器无法找到该文件");
    close(fds[1]);
}
