// The load generator's command line: what each option sets, and the reason
// given for each command line that is refused.
#include "bench/loadgen/options.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs parse_options on argument lists written as plain strings and checks what comes back. The
// helper parse turns a list into the argc and argv that a main function gets, and hands through
// the result code, the filled options and the reason text. One test reads the fields after
// accepted lines, one walks a table of refused lines and compares result and reason, and the last
// covers how the slow-client options depend on each other.
parse_result parse(std::vector<std::string> args, options *o, std::string *why)
{
    // The program name goes in before any pointer is taken, because inserting moves the strings
    // and would leave earlier pointers dangling.
    args.insert(args.begin(), "loadgen");
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &a : args)
        argv.push_back(a.data());
    // The array ends in a null pointer, as a real argv does. It is not counted in argc: {"--port",
    // "9"} gives argc 3 and four entries.
    argv.push_back(nullptr);
    // The pointers lead into args, this function's own copy, so they are good only until it
    // returns.
    return parse_options(static_cast<int>(args.size()), argv.data(), o, why);
}

}  // namespace

TEST(Options, SetTheFieldsOfARun)
{
    options o;
    std::string why;
    ASSERT_EQ(parse({"--port",     "8080",    "--proto",     "http11", "--conns",    "64",    "--rate",   "2500",
                     "--arrivals", "poisson", "--seed",      "7",      "--duration", "3",     "--warmup", "0.5",
                     "--path",     "/a.html", "--line-ends", "lf",     "--no-pin",   "--json"},
                    &o, &why),
              PARSE_OK)
        << why;
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(o.proto, PROTO_HTTP11);
    EXPECT_EQ(o.conns, 64);
    // No option names the pace itself: giving --rate selects the open loop, and the second parse
    // below, without --rate, comes out closed.
    EXPECT_EQ(o.pace, PACE_OPEN);
    EXPECT_EQ(o.rate, 2500);
    EXPECT_EQ(o.arrivals, ARRIVALS_POISSON);
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.duration, 3);
    EXPECT_EQ(o.warmup, 0.5);
    EXPECT_EQ(o.path, "/a.html");
    EXPECT_EQ(o.ends, LINE_ENDS_LF);
    EXPECT_FALSE(o.pin);
    EXPECT_TRUE(o.json);

    // A second parse starts afresh: nothing of the first one stays.
    ASSERT_EQ(parse({"--port", "9", "--delay", "2.5", "--keep-open"}, &o, &why), PARSE_OK) << why;
    // The same o is reused on purpose: it still held the open pace, http11 and no pinning, so
    // these checks fail if a parse leaves old fields alone.
    EXPECT_EQ(o.pace, PACE_CLOSED);
    EXPECT_EQ(o.proto, PROTO_TOGGLE);
    // The option is in milliseconds and the field in seconds: 2.5 becomes 0.0025.
    EXPECT_DOUBLE_EQ(o.delay, 0.0025);
    EXPECT_TRUE(o.keep_open);
    EXPECT_TRUE(o.pin);

    // Help wins even without --port, whose absence is otherwise an error.
    EXPECT_EQ(parse({"--help"}, &o, &why), PARSE_HELP);
    EXPECT_EQ(parse({"--port", "9", "-h"}, &o, &why), PARSE_HELP);
}

TEST(Options, RefuseWhatCannotRun)
{
    struct Case {
        std::vector<std::string> args;
        const char *why;
    };
    const Case cases[] = {
        {{}, "--port is required"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "0"}, "bad value for --port: 0"},
        {{"--port", "80x"}, "bad value for --port: 80x"},
        {{"--port", "80", "--bogus"}, "unknown option --bogus"},
        {{"--port", "80", "stray"}, "unexpected argument stray"},
        {{"--port", "80", "--proto", "gopher"}, "unknown protocol gopher"},
        {{"--port", "80", "--arrivals", "bursty"}, "unknown arrivals bursty"},
        {{"--port", "80", "--delay", "-1"}, "bad value for --delay: -1"},
        {{"--port", "80", "--rate", "0"}, "bad value for --rate: 0"},
        {{"--port", "80", "--rate", "10", "--count", "5"}, "--rate runs for a --duration"},
        {{"--port", "80", "--rate", "10", "--delay", "1"}, "--delay and --rate exclude each other"},
        {{"--port", "80", "--rate", "10", "--keep-open"}, "--keep-open needs closed-loop clients"},
        {{"--port", "80", "--warmup", "2", "--duration", "1"}, "--warmup must be shorter than --duration"},
        {{"--port", "80", "--path", "/a b"}, "--path must be one non-empty token"},
        {{"--port", "80", "--body-file", "/nonexistent/x"}, "cannot read /nonexistent/x"},
        {{"--port", "80", "--proto", "http10", "--read-rate", "0"}, "bad value for --read-rate: 0"},
        {{"--port", "80", "--proto", "http10", "--send-pace", "0"}, "bad value for --send-pace: 0"},
        {{"--port", "80", "--proto", "http10", "--read-rate", "1e6", "--mss", "40"}, "bad value for --mss: 40"},
        {{"--port", "80", "--proto", "http10", "--read-rate", "1e6", "--mss", "40000"}, "bad value for --mss: 40000"},
        {{"--port", "80", "--proto", "http10", "--read-rate", "1e6", "--rcvbuf", "512"}, "bad value for --rcvbuf: 512"},
        {{"--port", "80", "--read-rate", "1e6"}, "--read-rate and --send-pace need --proto http10 or http11"},
        {{"--port", "80", "--send-pace", "5"}, "--read-rate and --send-pace need --proto http10 or http11"},
        {{"--port", "80", "--proto", "http10", "--send-pace", "5", "--rate", "10"},
         "--read-rate and --send-pace need closed-loop clients"},
        {{"--port", "80", "--proto", "http10", "--mss", "1460"}, "--rcvbuf and --mss need --read-rate"},
        {{"--port", "80", "--proto", "http10", "--send-pace", "5", "--rcvbuf", "4096"},
         "--rcvbuf and --mss need --read-rate"},
        {{"--port", "80", "--proto", "http10", "--slow-conns", "1"}, "--slow-conns needs --read-rate or --send-pace"},
        {{"--port", "80", "--proto", "http10", "--conns", "4", "--send-pace", "5", "--slow-conns", "5"},
         "--slow-conns must not exceed --conns"},
        {{"--port", "80", "--start-spread", "-1"}, "bad value for --start-spread: -1"},
        {{"--port", "80", "--start-spread", "100", "--rate", "10"}, "--start-spread needs closed-loop clients"},
        {{"--port", "80", "--start-spread", "2000", "--duration", "2"},
         "--start-spread must be shorter than --duration"},
    };
    for (const Case &k : cases) {
        options o;
        std::string why, line;
        for (const std::string &a : k.args)
            line += a + " ";
        EXPECT_EQ(parse(k.args, &o, &why), PARSE_ERROR) << line;
        EXPECT_EQ(why.rfind(k.why, 0), 0u) << line << ": expected \"" << k.why << "\", got \"" << why << "\"";
    }
}

TEST(Options, SlowClients)
{
    options o;
    std::string why;
    // Without pacing every client is fast; the link's defaults are those
    // of an Ethernet path with a small receive buffer.
    ASSERT_EQ(parse({"--port", "80", "--proto", "http10", "--conns", "8"}, &o, &why), PARSE_OK) << why;
    EXPECT_EQ(o.read_rate, 0);
    EXPECT_EQ(o.send_pace, 0);
    EXPECT_EQ(o.slow_conns, 0);
    EXPECT_EQ(o.rcvbuf, 16384);
    EXPECT_EQ(o.mss, 1460);

    // Pacing makes every client slow unless fewer are named, whatever the
    // order of the options.
    ASSERT_EQ(parse({"--port", "80", "--proto", "http10", "--read-rate", "2.5e6", "--conns", "8"}, &o, &why), PARSE_OK)
        << why;
    EXPECT_EQ(o.read_rate, 2.5e6);
    // --conns comes after --read-rate here, so the default of all 8 clients can be settled only
    // once the whole line is read.
    EXPECT_EQ(o.slow_conns, 8);
    ASSERT_EQ(parse({"--port", "80", "--proto", "http11", "--slow-conns", "1", "--send-pace", "667", "--conns", "17"},
                    &o, &why),
              PARSE_OK)
        << why;
    // Milliseconds to seconds again: 667 becomes 0.667.
    EXPECT_DOUBLE_EQ(o.send_pace, 0.667);
    EXPECT_EQ(o.slow_conns, 1);
    EXPECT_EQ(o.conns, 17);

    ASSERT_EQ(
        parse({"--port", "80", "--proto", "http10", "--read-rate", "1000", "--rcvbuf", "4096", "--mss", "0"}, &o, &why),
        PARSE_OK)
        << why;
    EXPECT_EQ(o.rcvbuf, 4096);
    // Zero is accepted although 40 is refused above: it means that no segment size is set.
    EXPECT_EQ(o.mss, 0);
    ASSERT_EQ(parse({"--port", "80", "--proto", "http10", "--read-rate", "1000", "--mss", "88"}, &o, &why), PARSE_OK)
        << why;
    EXPECT_EQ(o.mss, 88);
}

TEST(Options, StartSpread)
{
    options o;
    std::string why;
    ASSERT_EQ(parse({"--port", "80"}, &o, &why), PARSE_OK) << why;
    EXPECT_EQ(o.start_spread, 0);
    // In milliseconds, as --delay and --send-pace; with --count the run has
    // no duration to stay within.
    ASSERT_EQ(
        parse({"--port", "80", "--proto", "http10", "--read-rate", "2e6", "--start-spread", "500", "--duration", "2.5"},
              &o, &why),
        PARSE_OK)
        << why;
    EXPECT_DOUBLE_EQ(o.start_spread, 0.5);
    ASSERT_EQ(parse({"--port", "80", "--start-spread", "5000", "--count", "10"}, &o, &why), PARSE_OK) << why;
}

TEST(Options, ManyPaths)
{
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : P_tmpdir) + "/loadgen-paths-XXXXXX";
    const char list[] = "/a.html 102 3\n/b/c.html 1024\n";
    int fd = mkstemp(name.data());
    ssize_t wrote = -1;
    if (fd >= 0) {
        wrote = write(fd, list, sizeof(list) - 1);
        close(fd);
    }
    ASSERT_EQ(wrote, static_cast<ssize_t>(sizeof(list) - 1)) << name;
    const std::string file = name;
    options o;
    std::string why;
    ASSERT_EQ(parse({"--port", "80", "--proto", "http10", "--paths", file, "--in-order", "--rate", "100"}, &o, &why),
              PARSE_OK)
        << why;
    EXPECT_TRUE(o.has_paths);
    EXPECT_TRUE(o.in_order);
    ASSERT_EQ(o.paths.entries.size(), 2u);
    EXPECT_EQ(o.paths.entries[0].weight, 3);

    struct Case {
        std::vector<std::string> args;
        const char *why;
    };
    const Case cases[] = {
        {{"--port", "80", "--proto", "http10", "--in-order"}, "--in-order needs --paths"},
        {{"--port", "80", "--paths", file}, "--paths needs --proto http10 or http11"},
        {{"--port", "80", "--proto", "http10", "--paths", file, "--path", "/x"}, "--paths names the paths"},
        {{"--port", "80", "--proto", "http10", "--paths", file, "--body-file", file}, "--paths names the paths"},
        {{"--port", "80", "--proto", "http10", "--paths", file, "--send-pace", "5"},
         "--paths and --send-pace exclude each other"},
        {{"--port", "80", "--proto", "http10", "--paths", "/nonexistent/list"}, "cannot read /nonexistent/list"},
        {{"--port", "80", "--proto", "http10", "--paths", file + "x"}, "cannot read"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(parse(k.args, &o, &why), PARSE_ERROR) << k.why;
        EXPECT_EQ(why.rfind(k.why, 0), 0u) << "expected \"" << k.why << "\", got \"" << why << "\"";
    }
    unlink(name.c_str());
}
