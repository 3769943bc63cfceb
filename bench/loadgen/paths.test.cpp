// The path list of a run: how it is read, how each thread draws from it,
// and the check that ties an answer's body to its own path.
#include "bench/loadgen/paths.h"
#include "bench/loadgen/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<size_t> draws(uint64_t seed, unsigned thread, const path_list &list, int n)
{
    path_draw d;
    path_draw_init(&d, seed, thread);
    std::vector<size_t> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        out.push_back(path_draw_next(&d, &list));
    return out;
}

// Feeds an answer in pieces of step bytes; the first error, or -1.
int verdict(const std::string &answer, const http_expect &x, size_t step)
{
    static http_reply r;
    http_reply_init(&r);
    for (size_t at = 0; at < answer.size(); at += step) {
        int err = http_reply_feed(&r, &x, answer.data() + at, std::min(step, answer.size() - at));
        if (err >= 0)
            return err;
    }
    return http_reply_finish(&r, &x);
}

std::string answer(uint64_t length, const std::string &body)
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

}  // namespace

TEST(PathList, ReadsPathsSizesAndWeights)
{
    path_list l;
    std::string why;
    ASSERT_TRUE(parse_paths("# a set\n/a.html 102\n\n/d1/b.html\t1024  2.5\r\n/c.html 0 1\n", &l, &why)) << why;
    ASSERT_EQ(l.entries.size(), 3u);
    EXPECT_EQ(l.entries[1].path, "/d1/b.html");
    EXPECT_EQ(l.entries[1].size, 1024u);
    EXPECT_EQ(l.entries[1].weight, 2.5);
    EXPECT_EQ(l.entries[0].weight, 1);
    EXPECT_EQ(l.cumulative, (std::vector<double>{1, 3.5, 4.5}));

    struct bad {
        const char *text;
        const char *why;
    };
    const bad cases[] = {
        {"", "no path in the list"},
        {"# only a comment\n", "no path in the list"},
        {"a.html 10\n", "line 1: a path starts with '/': a.html"},
        {"/a.html\n", "line 1: no size in bytes after the path"},
        {"/a.html 1\n/b.html -5\n", "line 2: no size in bytes after the path"},
        {"/a.html 10k\n", "line 1: no size in bytes after the path"},
        {"/a.html 10 0\n", "line 1: the weight must be a positive number: 0"},
        {"/a.html 10 x\n", "line 1: the weight must be a positive number: x"},
        {"/a.html 10 1 more\n", "line 1: more than a path, a size and a weight"},
    };
    for (const bad &c : cases) {
        EXPECT_FALSE(parse_paths(c.text, &l, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

TEST(PathList, SameSeedAndThreadDrawTheSameSequenceByWeight)
{
    path_list l;
    std::string why;
    ASSERT_TRUE(parse_paths("/rare.html 10 1\n/common.html 10 3\n/never.html 10 1e-12\n", &l, &why)) << why;
    EXPECT_EQ(draws(7, 0, l, 500), draws(7, 0, l, 500));
    EXPECT_NE(draws(7, 0, l, 500), draws(8, 0, l, 500));
    EXPECT_NE(draws(7, 0, l, 500), draws(7, 1, l, 500));
    std::vector<size_t> many = draws(1, 0, l, 40000);
    size_t common = 0, never = 0;
    for (size_t i : many) {
        common += i == 1;
        never += i == 2;
    }
    // 3 in 4 draws, within five standard deviations (0.2 %).
    EXPECT_NEAR(static_cast<double>(common) / 40000, 0.75, 0.011);
    EXPECT_EQ(never, 0u);
}

TEST(PathList, SizeClassesAreTenfoldSteps)
{
    const std::pair<uint64_t, int> cases[] = {{0, 0},     {1023, 0},   {1024, 1},   {10239, 1},
                                              {10240, 2}, {102399, 2}, {102400, 3}, {1u << 30, 3}};
    for (auto [size, k] : cases)
        EXPECT_EQ(size_class_of(size), k) << size;
}

TEST(PathList, AnAnswerMustCarryTheBodyOfItsOwnPath)
{
    const std::string mine = "/d0001/c1_2.html", other = "/d0001/c1_3.html";
    EXPECT_EQ(path_body(mine, 20), "/d0001/c1_2.html\n/d0");
    http_expect x{200, LINE_ENDS_ANY, false, {}, false, {}};
    std::string pattern = mine + "\n";
    x.has_pattern = true;
    x.pattern = pattern;
    x.pattern_size = 2048;
    std::string body = path_body(mine, 2048);
    // Pieces of every size, so that a pattern cut across two reads counts.
    for (size_t step : {1u, 7u, 17u, 100u, 4096u}) {
        EXPECT_EQ(verdict(answer(2048, body), x, step), -1) << step;
        // Another file of the same size: the same length, another body.
        EXPECT_EQ(verdict(answer(2048, path_body(other, 2048)), x, step), ERR_WRONG_BYTE) << step;
    }
    std::string late = body;
    late[2000] = 'X';
    EXPECT_EQ(verdict(answer(2048, late), x, 64), ERR_WRONG_BYTE);
    EXPECT_EQ(verdict(answer(2047, body.substr(1)), x, 64), ERR_BAD_HEADER);
    EXPECT_EQ(verdict("HTTP/1.0 200 OK\r\n\r\n" + body, x, 64), ERR_BAD_HEADER);
    EXPECT_EQ(verdict(answer(2048, body.substr(0, 2000)), x, 64), ERR_SHORT_BODY);
    EXPECT_EQ(verdict(answer(2048, body + "/"), x, 64), ERR_LONG_BODY);
}
