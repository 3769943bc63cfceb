// loadgen: drives one server on 127.0.0.1 with many concurrent clients and
// verifies every answer. Each thread runs its share of the connections on
// nonblocking sockets with its own epoll set, so the generator stays far
// from its own limit while the server under test reaches its.
//
// Protocols: toggle (lock-step messages, answers compared byte for byte),
// http10 (one HTTP/1.0 request per connection) and http11 (HTTP/1.1 with
// Connection: close). The result is a summary, or one JSON line with --json.
#include "bench/loadgen/check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

enum proto_kind { PROTO_TOGGLE, PROTO_HTTP10, PROTO_HTTP11 };

struct options {
    proto_kind proto = PROTO_TOGGLE;
    int port = 0;
    int conns = 1;
    int threads = 0;         // 0: one per CPU we may run on, at most conns
    double duration = 2.0;   // seconds of load, when count is 0
    double warmup = 0.0;     // seconds at the start that are not counted
    long long count = 0;     // requests in all, instead of a duration
    double timeout = 10.0;   // seconds a request may take
    size_t size = 64;        // toggle message size
    int msgs = 8;            // toggle messages per connection
    bool keep_open = false;  // toggle: one connection per client for the run
    std::string path = "/";
    int status = 200;
    line_ends ends = LINE_ENDS_ANY;
    std::string body;  // expected body (http), from --body-file
    bool has_body = false;
    std::string whole;  // expected whole answer, from --response-file
    bool has_whole = false;
    bool json = false;
    bool pin = true;  // pin each thread to one CPU of our set
};

enum conn_state { CONN_IDLE, CONN_SENDING, CONN_RECEIVING };

struct conn {
    int fd = -1;
    conn_state state = CONN_IDLE;
    uint32_t events = 0;  // what the epoll set waits for now
    uint64_t t_req = 0;   // start of the request in flight
    uint64_t t_wake = 0;  // idle until then (after a refusal)
    size_t sent = 0;      // bytes of the request sent
    size_t got = 0;       // toggle: bytes of the answer received
    int msgs = 0;         // toggle: messages done on this connection
    bool served = false;  // this client got an answer during the run
    http_reply reply;
};

struct thread_stats {
    latency_hist hist;
    uint64_t done = 0;        // requests (messages) answered right
    uint64_t conns_done = 0;  // connections that ended without error
    uint64_t bytes_out = 0;
    uint64_t bytes_in = 0;
    uint64_t errors[ERR_KINDS] = {};
    uint64_t unserved = 0;  // keep-open: connections never answered
    uint64_t t_last = 0;    // time of the last counted answer
};

struct shared_run {
    const options *opt;
    sockaddr_in addr;
    std::string request;  // http request, or the toggle message
    std::string answer;   // toggle: the expected answer
    http_expect expect;
    uint64_t t_start, t_count_from, t_end;  // t_end is 0 in count mode
    uint64_t timeout_ns;
    std::atomic<long long> budget;  // count mode: requests left
};

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr uint64_t REFUSED_BACKOFF_NS = 10'000'000;
constexpr int READ_CHUNK = 65536;
constexpr size_t LONG_REQUEST = 16384;

struct worker {
    shared_run *run;
    int ep = -1;
    std::vector<conn> conns;
    thread_stats st;
    char buf[READ_CHUNK];

    bool counting(uint64_t t) const
    {
        return t >= run->t_count_from && (run->t_end == 0 || t <= run->t_end);
    }

    bool take_budget()
    {
        if (run->t_end != 0)
            return true;
        return run->budget.fetch_sub(1, std::memory_order_relaxed) > 0;
    }

    void want(conn &c, uint32_t ev)
    {
        if (c.events == ev)
            return;
        epoll_event e{};
        e.events = ev;
        e.data.ptr = &c;
        epoll_ctl(ep, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &e);
        c.events = ev;
    }

    void drop(conn &c)
    {
        if (c.fd >= 0) {
            // Closing removes the descriptor from the epoll set as well.
            close(c.fd);
            c.fd = -1;
        }
        c.events = 0;
        c.state = CONN_IDLE;
    }

    void fail(conn &c, int kind, uint64_t t)
    {
        st.errors[kind]++;
        drop(c);
        c.t_wake = kind == ERR_REFUSED || kind == ERR_CONNECT ? t + REFUSED_BACKOFF_NS : 0;
    }

    static int kind_of_errno(int e)
    {
        switch (e) {
        case ECONNREFUSED:
            return ERR_REFUSED;
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED:
            return ERR_RESET;
        case ETIMEDOUT:
            return ERR_TIMEOUT;
        default:
            return ERR_CONNECT;
        }
    }

    // Opens a connection and sends the first request at once: on loopback
    // the handshake is usually over by then, which saves a wake-up.
    void start(conn &c, uint64_t t)
    {
        if (!take_budget()) {
            c.t_wake = UINT64_MAX;
            return;
        }
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            fail(c, ERR_CONNECT, t);
            return;
        }
        // A request that fits one segment never waits for Nagle's rule (the
        // previous answer acknowledged everything); only a long one might
        // hold back its tail, and only then is the call worth its cost.
        if (run->request.size() > LONG_REQUEST) {
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        c.t_req = t;
        c.sent = c.got = 0;
        c.msgs = 0;
        http_reply_init(&c.reply);
        if (connect(c.fd, reinterpret_cast<const sockaddr *>(&run->addr), sizeof(run->addr)) < 0 &&
            errno != EINPROGRESS) {
            fail(c, kind_of_errno(errno), t);
            return;
        }
        c.state = CONN_SENDING;
        send_more(c, t);
    }

    void begin_message(conn &c, uint64_t t)
    {
        c.t_req = t;
        c.sent = c.got = 0;
        c.state = CONN_SENDING;
        send_more(c, t);
    }

    void send_more(conn &c, uint64_t t)
    {
        const std::string &req = run->request;
        while (c.sent < req.size()) {
            ssize_t n = send(c.fd, req.data() + c.sent, req.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<size_t>(n);
                st.bytes_out += static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
                // Still connecting, or the socket buffer is full: wait to
                // be writable, and read meanwhile (a long toggle message
                // comes back while it is still being sent).
                want(c, EPOLLIN | EPOLLOUT);
                return;
            }
            fail(c, kind_of_errno(n < 0 ? errno : EPIPE), t);
            return;
        }
        c.state = CONN_RECEIVING;
        want(c, EPOLLIN);
    }

    void answered(conn &c, uint64_t t)
    {
        if (counting(t)) {
            hist_record(&st.hist, t - c.t_req);
            st.done++;
            st.t_last = t;
        }
        // Threads end the run at slightly different moments; an answer
        // after the end must not make a waiting connection look served.
        if (run->t_end == 0 || t <= run->t_end)
            c.served = true;
    }

    // A connection whose work is over: start the next one unless the run
    // is ending.
    void finished(conn &c, uint64_t t)
    {
        if (counting(t))
            st.conns_done++;
        drop(c);
        c.t_wake = 0;
    }

    void on_toggle_data(conn &c, const char *data, size_t n, uint64_t t)
    {
        const std::string &want_back = run->answer;
        if (c.got + n > want_back.size()) {
            fail(c, ERR_LONG_BODY, t);
            return;
        }
        if (memcmp(data, want_back.data() + c.got, n) != 0) {
            fail(c, ERR_WRONG_BYTE, t);
            return;
        }
        c.got += n;
        if (c.got < want_back.size() || c.sent < run->request.size())
            return;
        answered(c, t);
        c.msgs++;
        bool more = run->opt->keep_open || c.msgs < run->opt->msgs;
        if (more && (run->t_end == 0 || t < run->t_end) && take_budget())
            begin_message(c, t);
        else
            finished(c, t);
    }

    void on_readable(conn &c, uint64_t t)
    {
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                st.bytes_in += static_cast<uint64_t>(n);
                if (run->opt->proto == PROTO_TOGGLE) {
                    on_toggle_data(c, buf, static_cast<size_t>(n), t);
                    if (c.state != CONN_RECEIVING && c.state != CONN_SENDING)
                        return;
                    if (c.state == CONN_SENDING && c.sent < run->request.size())
                        return;
                } else {
                    int err = http_reply_feed(&c.reply, &run->expect, buf, static_cast<size_t>(n));
                    if (err >= 0) {
                        fail(c, err, t);
                        return;
                    }
                }
                continue;
            }
            if (n == 0) {
                if (run->opt->proto == PROTO_TOGGLE) {
                    fail(c, ERR_SHORT_BODY, t);
                    return;
                }
                int err = http_reply_finish(&c.reply, &run->expect);
                if (err >= 0) {
                    fail(c, err, t);
                    return;
                }
                answered(c, t);
                finished(c, t);
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                fail(c, kind_of_errno(errno), t);
            return;
        }
    }

    void on_event(conn &c, uint32_t ev, uint64_t t)
    {
        if (c.fd < 0)
            return;
        if (ev & EPOLLERR) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail(c, kind_of_errno(err), t);
                return;
            }
        }
        if (ev & (EPOLLIN | EPOLLHUP))
            on_readable(c, t);
        if (c.fd >= 0 && c.state == CONN_SENDING && (ev & EPOLLOUT))
            send_more(c, t);
    }

    // Requests that have waited longer than the time-out are errors; in
    // keep-open mode a connection never answered at all is counted apart
    // (a server that serves a bounded number of clients at once never
    // reaches it), so only the served ones can time out.
    void check_timeouts(uint64_t t)
    {
        for (conn &c : conns) {
            if (c.fd < 0 || t - c.t_req < run->timeout_ns)
                continue;
            if (run->opt->keep_open && !c.served)
                continue;
            fail(c, ERR_TIMEOUT, t);
        }
    }

    void loop()
    {
        ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) {
            perror("loadgen: epoll_create1");
            exit(2);
        }
        uint64_t t = now_ns();
        for (conn &c : conns)
            start(c, t);
        std::vector<epoll_event> events(conns.size() + 1);
        uint64_t next_scan = t + 50'000'000;
        for (;;) {
            t = now_ns();
            if (run->t_end != 0 && t >= run->t_end)
                break;
            bool busy = false;
            uint64_t wake = UINT64_MAX;
            for (conn &c : conns) {
                if (c.fd >= 0) {
                    busy = true;
                } else if (c.t_wake != UINT64_MAX) {
                    if (c.t_wake <= t)
                        start(c, t);
                    if (c.fd >= 0)
                        busy = true;
                    else if (c.t_wake != UINT64_MAX)
                        wake = std::min(wake, c.t_wake);
                }
            }
            if (!busy && wake == UINT64_MAX)
                break;  // count mode: the budget is spent and all answered
            if (t >= next_scan) {
                check_timeouts(t);
                next_scan = t + 50'000'000;
            }
            uint64_t until = std::min(wake, next_scan);
            if (run->t_end != 0)
                until = std::min(until, run->t_end);
            int ms = until <= t ? 0 : static_cast<int>(std::min<uint64_t>((until - t) / 1000000 + 1, 100));
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), ms);
            if (n < 0 && errno != EINTR) {
                perror("loadgen: epoll_wait");
                exit(2);
            }
            t = now_ns();
            for (int i = 0; i < n; i++)
                on_event(*static_cast<conn *>(events[i].data.ptr), events[i].events, t);
        }
        for (conn &c : conns) {
            if (run->opt->keep_open && !c.served)
                st.unserved++;
            drop(c);
        }
        close(ep);
    }
};

[[noreturn]] void usage(const char *msg)
{
    if (msg != nullptr)
        fprintf(stderr, "loadgen: %s\n", msg);
    fprintf(stderr, "usage: loadgen --port P [--proto toggle|http10|http11] [--conns C] [--threads T]\n"
                    "               [--duration S | --count N] [--warmup S] [--timeout S]\n"
                    "               toggle: [--size BYTES] [--msgs K | --keep-open]\n"
                    "               http:   [--path /x] [--status 200] [--line-ends any|crlf|lf]\n"
                    "                       [--body-file F | --response-file F]\n"
                    "               [--no-pin] [--json]\n");
    exit(2);
}

bool read_file(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    char chunk[8192];
    size_t n;
    out->clear();
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        out->append(chunk, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

double number(const char *s, const char *what, double lo, double hi)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
        std::string m = std::string("bad value for ") + what + ": " + s;
        usage(m.c_str());
    }
    return v;
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> const char * {
            if (i + 1 >= argc)
                usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--proto") {
            std::string p = val();
            if (p == "toggle")
                o.proto = PROTO_TOGGLE;
            else if (p == "http10")
                o.proto = PROTO_HTTP10;
            else if (p == "http11")
                o.proto = PROTO_HTTP11;
            else
                usage(("unknown protocol " + p).c_str());
        } else if (a == "--port") {
            o.port = static_cast<int>(number(val(), "--port", 1, 65535));
        } else if (a == "--conns") {
            o.conns = static_cast<int>(number(val(), "--conns", 1, 100000));
        } else if (a == "--threads") {
            o.threads = static_cast<int>(number(val(), "--threads", 1, 1024));
        } else if (a == "--duration") {
            o.duration = number(val(), "--duration", 0.01, 86400);
        } else if (a == "--warmup") {
            o.warmup = number(val(), "--warmup", 0, 3600);
        } else if (a == "--count") {
            o.count = static_cast<long long>(number(val(), "--count", 1, 1e15));
        } else if (a == "--timeout") {
            o.timeout = number(val(), "--timeout", 0.001, 3600);
        } else if (a == "--size") {
            o.size = static_cast<size_t>(number(val(), "--size", 1, 1 << 24));
        } else if (a == "--msgs") {
            o.msgs = static_cast<int>(number(val(), "--msgs", 1, 1e9));
        } else if (a == "--keep-open") {
            o.keep_open = true;
        } else if (a == "--path") {
            o.path = val();
            if (o.path.empty() || o.path.find_first_of(" \r\n") != std::string::npos)
                usage("--path must be one non-empty token");
        } else if (a == "--status") {
            o.status = static_cast<int>(number(val(), "--status", 100, 999));
        } else if (a == "--line-ends") {
            std::string e = val();
            if (e == "any")
                o.ends = LINE_ENDS_ANY;
            else if (e == "crlf")
                o.ends = LINE_ENDS_CRLF;
            else if (e == "lf")
                o.ends = LINE_ENDS_LF;
            else
                usage(("unknown line ends " + e).c_str());
        } else if (a == "--body-file") {
            const char *f = val();
            if (!read_file(f, &o.body))
                usage((std::string("cannot read ") + f + ": " + strerror(errno)).c_str());
            o.has_body = true;
        } else if (a == "--response-file") {
            const char *f = val();
            if (!read_file(f, &o.whole))
                usage((std::string("cannot read ") + f + ": " + strerror(errno)).c_str());
            o.has_whole = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--no-pin") {
            o.pin = false;
        } else if (a == "--help" || a == "-h") {
            usage(nullptr);
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (o.port == 0)
        usage("--port is required");
    if (o.has_body && o.has_whole)
        usage("--body-file and --response-file exclude each other");
    if (o.warmup >= o.duration && o.count == 0)
        usage("--warmup must be shorter than --duration");
    return o;
}

// A toggle message that exercises the case rule: letters of both cases,
// digits, punctuation and UTF-8 bytes, which must come back unchanged.
std::string toggle_message(size_t size)
{
    static const char pattern[] = "The Quick brown FOX jumps 0123 over LAZY dogs, \xc3\xa9t\xc3\xa9! ";
    std::string m;
    m.reserve(size);
    while (m.size() < size)
        m.push_back(pattern[m.size() % (sizeof(pattern) - 1)]);
    return m;
}

std::vector<int> allowed_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    }
    return cpus;
}

std::string cpu_list(const std::vector<int> &cpus)
{
    std::string s;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            j++;
        if (!s.empty())
            s += ",";
        s += std::to_string(cpus[i]);
        if (j > i)
            s += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return s;
}

double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

const char *proto_name(proto_kind p)
{
    return p == PROTO_TOGGLE ? "toggle" : p == PROTO_HTTP10 ? "http10" : "http11";
}

}  // namespace

int main(int argc, char **argv)
{
    options opt = parse(argc, argv);
    std::vector<int> cpus = allowed_cpus();
    int nthreads = opt.threads > 0 ? opt.threads : std::max<int>(1, static_cast<int>(cpus.size()));
    nthreads = std::min(nthreads, opt.conns);

    shared_run run;
    run.opt = &opt;
    run.addr = sockaddr_in{};
    run.addr.sin_family = AF_INET;
    run.addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    run.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (opt.proto == PROTO_TOGGLE) {
        run.request = toggle_message(opt.size);
        run.answer = run.request;
        for (char &c : run.answer)
            c = toggle_byte(c);
    } else if (opt.proto == PROTO_HTTP10) {
        run.request = "GET " + opt.path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: loadgen\r\n\r\n";
    } else {
        run.request =
            "GET " + opt.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: loadgen\r\nConnection: close\r\n\r\n";
    }
    run.expect = http_expect{opt.status, opt.ends, opt.has_body, opt.body, opt.has_whole, opt.whole};
    run.timeout_ns = static_cast<uint64_t>(opt.timeout * 1e9);
    run.budget.store(opt.count);

    std::vector<std::unique_ptr<worker>> workers;
    for (int i = 0; i < nthreads; i++) {
        auto w = std::make_unique<worker>();
        w->run = &run;
        hist_clear(&w->st.hist);
        int share = opt.conns / nthreads + (i < opt.conns % nthreads ? 1 : 0);
        w->conns.resize(static_cast<size_t>(share));
        workers.push_back(std::move(w));
    }

    double cpu0 = cpu_seconds();
    run.t_start = now_ns();
    if (opt.count > 0) {
        run.t_count_from = run.t_start;
        run.t_end = 0;
    } else {
        run.t_count_from = run.t_start + static_cast<uint64_t>(opt.warmup * 1e9);
        run.t_end = run.t_start + static_cast<uint64_t>(opt.duration * 1e9);
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(nthreads));
    for (int i = 0; i < nthreads; i++) {
        threads.emplace_back([&, i] {
            if (opt.pin && !cpus.empty() && nthreads <= static_cast<int>(cpus.size())) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpus[static_cast<size_t>(i) % cpus.size()], &one);
                sched_setaffinity(0, sizeof(one), &one);
            }
            workers[static_cast<size_t>(i)]->loop();
        });
    }
    for (std::thread &t : threads)
        t.join();
    uint64_t t_stop = now_ns();
    double cpu = cpu_seconds() - cpu0;

    thread_stats all;
    hist_clear(&all.hist);
    uint64_t t_last = 0;
    for (const auto &w : workers) {
        hist_merge(&all.hist, &w->st.hist);
        all.done += w->st.done;
        all.conns_done += w->st.conns_done;
        all.bytes_out += w->st.bytes_out;
        all.bytes_in += w->st.bytes_in;
        all.unserved += w->st.unserved;
        for (int k = 0; k < ERR_KINDS; k++)
            all.errors[k] += w->st.errors[k];
        t_last = std::max(t_last, w->st.t_last);
    }
    uint64_t errors = 0;
    for (int k = 0; k < ERR_KINDS; k++)
        errors += all.errors[k];

    // The measured window: after the warm-up up to the end of the run, or
    // in count mode up to the last answer.
    uint64_t t_from = run.t_count_from;
    uint64_t t_to = run.t_end != 0 ? run.t_end : std::max(t_last, t_from + 1);
    double secs = static_cast<double>(t_to - t_from) / 1e9;
    double wall = static_cast<double>(t_stop - run.t_start) / 1e9;
    double rate = static_cast<double>(all.done) / secs;
    double conn_rate = static_cast<double>(all.conns_done) / secs;
    double mean_us =
        all.hist.total > 0 ? static_cast<double>(all.hist.sum_ns) / static_cast<double>(all.hist.total) / 1e3 : 0;
    auto us = [&](double q) { return static_cast<double>(hist_percentile(&all.hist, q)) / 1e3; };
    // How busy the generator itself was: near 1 would mean it, not the
    // server, set the pace.
    double busy = cpu / (wall * nthreads);
    std::string where = cpu_list(cpus);

    if (opt.json) {
        printf("{\"proto\":\"%s\",\"mode\":\"%s\",\"port\":%d,\"conns\":%d,\"threads\":%d,"
               "\"cpus\":\"%s\",\"seconds\":%.6f,\"requests\":%llu,\"req_per_s\":%.3f,"
               "\"conns_done\":%llu,\"conn_per_s\":%.3f,\"bytes_out\":%llu,\"bytes_in\":%llu,"
               "\"latency_us\":{\"mean\":%.3f,\"p50\":%.3f,\"p90\":%.3f,\"p99\":%.3f,\"p999\":%.3f,\"max\":%.3f},"
               "\"errors_total\":%llu,\"errors\":{",
               proto_name(opt.proto),
               opt.proto != PROTO_TOGGLE ? "request"
               : opt.keep_open           ? "keep-open"
                                         : "sessions",
               opt.port, opt.conns, nthreads, where.c_str(), secs, static_cast<unsigned long long>(all.done), rate,
               static_cast<unsigned long long>(all.conns_done), conn_rate,
               static_cast<unsigned long long>(all.bytes_out), static_cast<unsigned long long>(all.bytes_in), mean_us,
               us(0.5), us(0.9), us(0.99), us(0.999), static_cast<double>(all.hist.max_ns) / 1e3,
               static_cast<unsigned long long>(errors));
        for (int k = 0; k < ERR_KINDS; k++)
            printf("%s\"%s\":%llu", k > 0 ? "," : "", err_kind_names[k],
                   static_cast<unsigned long long>(all.errors[k]));
        printf("},\"unserved\":%llu,\"loadgen_busy\":%.3f}\n", static_cast<unsigned long long>(all.unserved), busy);
    } else {
        printf("%s, %d connections on %d threads (CPUs %s), %.2f s measured\n", proto_name(opt.proto), opt.conns,
               nthreads, where.c_str(), secs);
        printf("  %llu %s answered right: %.0f/s, %.0f connections/s\n", static_cast<unsigned long long>(all.done),
               opt.proto == PROTO_TOGGLE ? "messages" : "requests", rate, conn_rate);
        printf("  latency us: mean %.1f  p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n", mean_us, us(0.5),
               us(0.9), us(0.99), us(0.999), static_cast<double>(all.hist.max_ns) / 1e3);
        printf("  bytes: %llu out, %llu in; generator busy %.0f %%\n", static_cast<unsigned long long>(all.bytes_out),
               static_cast<unsigned long long>(all.bytes_in), busy * 100);
        printf("  errors: %llu", static_cast<unsigned long long>(errors));
        for (int k = 0; k < ERR_KINDS; k++)
            if (all.errors[k] != 0)
                printf("  %s %llu", err_kind_names[k], static_cast<unsigned long long>(all.errors[k]));
        printf("\n");
        if (opt.keep_open)
            printf("  connections never answered: %llu\n", static_cast<unsigned long long>(all.unserved));
    }
    return 0;
}
