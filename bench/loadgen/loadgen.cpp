// loadgen: drives one server on 127.0.0.1 with many concurrent clients and
// verifies every answer. Each thread runs its share of the connections on
// nonblocking sockets with its own epoll set, so the generator stays far
// from its own limit while the server under test reaches its.
//
// Protocols: toggle (lock-step messages, answers compared byte for byte),
// http10 (one HTTP/1.0 request per connection) and http11 (HTTP/1.1 with
// Connection: close). The result is a summary, or one JSON line with --json.
//
// Pacing: closed loop (each client sends again once answered), optionally
// with a delay before every request that stands for a slow or far client;
// or open loop, where requests fall due at an offered rate whatever the
// server does, and each latency counts from the moment its request was due,
// so a stall weighs on every request it held up.
//
// Slow clients (http): a client can read its answer at a link's rate
// through a small receive buffer, so that the kernel's flow control holds
// the server's writes as a slow network would, and send its request line
// by line. Some of the clients can be slow and the rest fast, each group
// reported on its own.
//
// Many paths (http): each request names a path of a list, drawn by weight
// or in the list's order, and its answer's body must be that file's (see
// paths.h); the answers are counted by the size of their body.
#include "bench/loadgen/check.h"
#include "bench/loadgen/options.h"
#include "bench/loadgen/pace.h"
#include "bench/loadgen/paths.h"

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
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

enum conn_state {
    CONN_IDLE,
    CONN_WAITING,  // open, waiting out the delay before its request
    CONN_SENDING,
    CONN_PAUSED,  // a paced sender between two lines of its request
    CONN_RECEIVING,
    CONN_THROTTLED,  // a paced reader that has read what its link allows
};

// The two kinds of client of a run, indexes of their figures.
enum client_group { GROUP_FAST, GROUP_SLOW, GROUPS };
const char *const group_names[GROUPS] = {"fast", "slow"};

struct conn {
    int fd = -1;
    conn_state state = CONN_IDLE;
    bool slow = false;     // paces its exchange as --read-rate and --send-pace say
    bool in_set = false;   // fd is in the epoll set
    uint32_t events = 0;   // what the epoll set waits for now
    uint64_t t_conn = 0;   // when the connection was opened: downloads count from here
    uint64_t t_whole = 0;  // when the answer's last byte arrived; 0 before
    uint64_t t_req = 0;    // start of the request in flight
    uint64_t t_due = 0;    // open loop: when this connection's request was due
    uint64_t t_wake = 0;   // idle until then (after a refusal), or waiting
                           // until then before sending (CONN_WAITING)
    size_t sent = 0;       // bytes of the request sent
    size_t got = 0;        // toggle: bytes of the answer received
    int msgs = 0;          // toggle: messages done on this connection
    size_t line = 0;       // paced sender: lines of the request sent
    bool served = false;   // this client got an answer during the run
    read_pacer pacer;      // paced reader: its link
    size_t path = 0;       // many paths: the index of the one requested
    http_expect expect{};  // and what its answer must be
    http_reply reply;
};

// What the clients of one group did in the measured window.
struct group_stats {
    latency_hist hist;      // request latency, as for the whole run
    latency_hist download;  // http: connect to the last byte of the answer
    uint64_t done = 0;
    uint64_t errors = 0;
};

struct thread_stats {
    latency_hist hist;
    uint64_t done = 0;        // requests (messages) answered right
    uint64_t done_all = 0;    // the same over the whole run, warm-up included
    uint64_t conns_done = 0;  // connections that ended without error
    uint64_t bytes_out = 0;
    uint64_t bytes_in = 0;
    uint64_t errors[ERR_KINDS] = {};
    uint64_t unserved = 0;  // keep-open: connections never answered
    uint64_t t_last = 0;    // time of the last counted answer
    // Open loop, over the requests due in the measured window:
    uint64_t offered = 0;    // requests that fell due
    uint64_t late = 0;       // started LATE_NS or more after they were due
    uint64_t unstarted = 0;  // still waiting for a connection when the run ended
    group_stats group[GROUPS];
    // Many paths: answers counted, and their bodies' bytes, by size class.
    uint64_t class_done[SIZE_CLASSES] = {};
    uint64_t class_bytes[SIZE_CLASSES] = {};
    latency_hist lag;   // how late the pacing timers were served
    double cpu_s = 0;   // this thread's CPU time over the run
    double wall_s = 0;  // and its wall time
};

struct shared_run {
    const options *opt;
    sockaddr_in addr;
    std::string request;  // http request, or the toggle message
    std::string answer;   // toggle: the expected answer
    http_expect expect;
    uint64_t t_start, t_count_from, t_end;  // t_end is 0 in count mode
    uint64_t timeout_ns;
    uint64_t delay_ns;              // each client's wait before each request
    std::atomic<long long> budget;  // count mode: requests left
    // Slow clients: where each line of the request ends, the time between
    // two lines, and the bytes a paced reader takes per wake-up.
    std::vector<size_t> line_ends;
    uint64_t send_pace_ns;
    uint64_t read_quantum;
    // Many paths: the request and the body's pattern of each, and in
    // order, the next line of the list.
    std::vector<std::string> requests;
    std::vector<std::string> patterns;
    std::atomic<uint64_t> next_path{0};
};

uint64_t clock_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t now_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

constexpr uint64_t REFUSED_BACKOFF_NS = 10'000'000;
// An open-loop request that starts this much after it was due has waited
// for a free connection (the loop's own wake-up lag is far shorter).
constexpr uint64_t LATE_NS = 1'000'000;
constexpr uint64_t SCAN_NS = 50'000'000;
// Open loop: requests due before the end may still start this long after
// it (one due a moment before the end usually is); later they count as
// never started, which no latency goal would have allowed anyway.
constexpr uint64_t DRAIN_START_NS = 1'000'000'000;
constexpr int READ_CHUNK = 65536;
constexpr size_t LONG_REQUEST = 16384;

struct worker {
    shared_run *run;
    int ep = -1;
    std::vector<conn> conns;
    thread_stats st;
    // Open loop: this thread's share of the offered rate, and the requests
    // that are due but wait for a free connection, oldest first.
    arrival_clock clock{};
    std::deque<uint64_t> pending;
    path_draw draw{};  // many paths: this thread's stream of draws
    char buf[READ_CHUNK];

    bool many_paths() const
    {
        return run->opt->has_paths;
    }

    const std::string &request_of(const conn &c) const
    {
        return many_paths() ? run->requests[c.path] : run->request;
    }

    const http_expect *expect_of(const conn &c) const
    {
        return many_paths() ? &c.expect : &run->expect;
    }

    // The path a new connection requests, and what its answer must be.
    void choose_path(conn &c)
    {
        const options *o = run->opt;
        size_t n = o->paths.entries.size();
        c.path = o->in_order ? static_cast<size_t>(run->next_path.fetch_add(1, std::memory_order_relaxed) % n)
                             : path_draw_next(&draw, &o->paths);
        c.expect = run->expect;
        c.expect.has_pattern = true;
        c.expect.pattern = run->patterns[c.path];
        c.expect.pattern_size = o->paths.entries[c.path].size;
    }

    void count_class(const conn &c)
    {
        if (!many_paths())
            return;
        uint64_t size = run->opt->paths.entries[c.path].size;
        int k = size_class_of(size);
        st.class_done[k]++;
        st.class_bytes[k] += size;
    }

    bool open_loop() const
    {
        return run->opt->pace == PACE_OPEN;
    }

    bool counting(uint64_t t) const
    {
        return t >= run->t_count_from && (run->t_end == 0 || t <= run->t_end);
    }

    // Open loop: a request belongs to the measured window by when it was
    // due, however late it was answered.
    bool due_counted(uint64_t due) const
    {
        return due >= run->t_count_from && due < run->t_end;
    }

    bool counts(const conn &c, uint64_t t) const
    {
        return open_loop() ? due_counted(c.t_due) : counting(t);
    }

    bool take_budget()
    {
        if (run->t_end != 0)
            return true;
        return run->budget.fetch_sub(1, std::memory_order_relaxed) > 0;
    }

    static client_group group_of(const conn &c)
    {
        return c.slow ? GROUP_SLOW : GROUP_FAST;
    }

    bool reads_paced(const conn &c) const
    {
        return c.slow && run->opt->read_rate > 0;
    }

    bool sends_paced(const conn &c) const
    {
        return c.slow && run->send_pace_ns > 0;
    }

    // A paced reader's interest is one-shot: it must not be woken by each
    // segment that arrives while it leaves bytes unread on purpose, nor by
    // a hang-up it cannot read yet. So each wait re-arms it.
    void want(conn &c, uint32_t ev)
    {
        if (reads_paced(c))
            ev |= EPOLLONESHOT;
        else if (c.in_set && c.events == ev)
            return;
        epoll_event e{};
        e.events = ev;
        e.data.ptr = &c;
        epoll_ctl(ep, c.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e);
        c.in_set = true;
        c.events = ev;
    }

    void drop(conn &c)
    {
        if (c.fd >= 0) {
            // Closing removes the descriptor from the epoll set as well.
            close(c.fd);
            c.fd = -1;
        }
        c.in_set = false;
        c.events = 0;
        c.state = CONN_IDLE;
    }

    void fail(conn &c, int kind, uint64_t t)
    {
        st.errors[kind]++;
        st.group[group_of(c)].errors++;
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

    // Opens a connection. Without a delay the first request goes out at
    // once: on loopback the handshake is usually over by then, which saves
    // a wake-up. With one, the client waits it out first.
    void start(conn &c, uint64_t t)
    {
        if (!open_loop() && !take_budget()) {
            c.t_wake = UINT64_MAX;
            return;
        }
        if (many_paths())
            choose_path(c);
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            fail(c, ERR_CONNECT, t);
            return;
        }
        // A request that fits one segment never waits for Nagle's rule (the
        // previous answer acknowledged everything); only a long one might
        // hold back its tail, and only then is the call worth its cost. A
        // paced sender's lines must each leave when they are due.
        if (request_of(c).size() > LONG_REQUEST || sends_paced(c)) {
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        // The window a receiver offers and the segment size it asks for
        // are settled in the handshake.
        if (reads_paced(c))
            set_slow_link(c.fd);
        c.t_conn = c.t_req = t;
        c.t_whole = 0;
        c.sent = c.got = 0;
        c.line = 0;
        c.msgs = 0;
        http_reply_init(&c.reply);
        if (connect(c.fd, reinterpret_cast<const sockaddr *>(&run->addr), sizeof(run->addr)) < 0 &&
            errno != EINPROGRESS) {
            fail(c, kind_of_errno(errno), t);
            return;
        }
        if (run->delay_ns > 0) {
            wait_before_sending(c, t);
            return;
        }
        c.state = CONN_SENDING;
        send_more(c, t);
    }

    // The emulated distance: the connection stays open and idle, and the
    // request goes out when the delay is over.
    void wait_before_sending(conn &c, uint64_t t)
    {
        c.state = CONN_WAITING;
        c.t_wake = t + run->delay_ns;
    }

    // A paced reader's link as the kernel sees it. A set-up the kernel
    // refuses would make every figure of the run mean something else.
    void set_slow_link(int fd)
    {
        const options *o = run->opt;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o->rcvbuf, sizeof(o->rcvbuf)) < 0) {
            perror("loadgen: SO_RCVBUF");
            exit(2);
        }
        if (o->mss > 0 && setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &o->mss, sizeof(o->mss)) < 0) {
            perror("loadgen: TCP_MAXSEG");
            exit(2);
        }
    }

    void begin_message(conn &c, uint64_t t)
    {
        c.t_req = t;
        c.sent = c.got = 0;
        c.line = 0;
        c.state = CONN_SENDING;
        send_more(c, t);
    }

    void send_more(conn &c, uint64_t t)
    {
        const std::string &req = request_of(c);
        // A paced sender sends up to the end of its current line only.
        size_t upto = sends_paced(c) ? run->line_ends[c.line] : req.size();
        while (c.sent < upto) {
            ssize_t n = send(c.fd, req.data() + c.sent, upto - c.sent, MSG_NOSIGNAL);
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
                // comes back while it is still being sent). A paced
                // reader reads only once its request is out.
                want(c, reads_paced(c) ? EPOLLOUT : EPOLLIN | EPOLLOUT);
                return;
            }
            fail(c, kind_of_errno(n < 0 ? errno : EPIPE), t);
            return;
        }
        if (c.sent < req.size()) {
            // Each line is due a pace after the one before, counted from
            // the request's start so that the wake-ups' lag does not add up.
            c.line++;
            c.state = CONN_PAUSED;
            c.t_wake = pace_tick_after(c.t_req + c.line * run->send_pace_ns);
            // A server may answer, or close, before the request is whole.
            if (!reads_paced(c))
                want(c, EPOLLIN);
            return;
        }
        c.state = CONN_RECEIVING;
        if (reads_paced(c)) {
            // The link carries nothing before the request is out.
            read_pacer_init(&c.pacer, run->opt->read_rate, run->read_quantum, t);
            read_paced(c, t);
            return;
        }
        want(c, EPOLLIN);
    }

    void count_in_group(const conn &c, uint64_t latency)
    {
        group_stats &g = st.group[group_of(c)];
        g.done++;
        hist_record(&g.hist, latency);
        if (run->opt->proto != PROTO_TOGGLE)
            hist_record(&g.download, c.t_whole - c.t_conn);
    }

    void answered(conn &c, uint64_t t)
    {
        st.done_all++;
        if (counting(t)) {
            hist_record(&st.hist, t - c.t_req);
            count_in_group(c, t - c.t_req);
            count_class(c);
            st.done++;
            st.t_last = t;
        }
        // Threads end the run at slightly different moments; an answer
        // after the end must not make a waiting connection look served.
        if (run->t_end == 0 || t <= run->t_end)
            c.served = true;
    }

    // Open loop: the whole exchange of one due request is over and right.
    void arrival_answered(const conn &c, uint64_t t)
    {
        st.done_all++;
        if (due_counted(c.t_due)) {
            hist_record(&st.hist, t - c.t_due);
            count_in_group(c, t - c.t_due);
            count_class(c);
            st.done++;
            st.t_last = t;
        }
    }

    // A connection whose work is over: start the next one unless the run
    // is ending.
    void finished(conn &c, uint64_t t)
    {
        if (counts(c, t))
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
        c.msgs++;
        if (open_loop()) {
            // One due request is one short session; its latency runs to
            // the session's last answer.
            if (c.msgs < run->opt->msgs) {
                begin_message(c, t);
            } else {
                arrival_answered(c, t);
                finished(c, t);
            }
            return;
        }
        answered(c, t);
        bool more = run->opt->keep_open || c.msgs < run->opt->msgs;
        if (!more || (run->t_end != 0 && t >= run->t_end) || !take_budget())
            finished(c, t);
        else if (run->delay_ns > 0)
            wait_before_sending(c, t);
        else
            begin_message(c, t);
    }

    // Takes n bytes of an http answer; false when they made it wrong (the
    // connection has failed then).
    bool http_bytes(conn &c, const char *data, size_t n, uint64_t t)
    {
        int err = http_reply_feed(&c.reply, expect_of(c), data, n);
        if (err >= 0) {
            fail(c, err, t);
            return false;
        }
        if (c.t_whole == 0 && http_reply_complete(&c.reply, expect_of(c)))
            c.t_whole = t;
        return true;
    }

    // End of stream of an http answer: only now is it known to be right.
    void http_end(conn &c, uint64_t t)
    {
        int err = http_reply_finish(&c.reply, expect_of(c));
        if (err >= 0) {
            fail(c, err, t);
            return;
        }
        if (open_loop())
            arrival_answered(c, t);
        else
            answered(c, t);
        finished(c, t);
    }

    // A paced reader takes what its link would have brought by now, a
    // quantum or more at a time, and leaves the rest in the kernel, where
    // it holds the server's writes through the receive window. Once the
    // answer is whole only the close is left, and that is read at once.
    void read_paced(conn &c, uint64_t t)
    {
        for (;;) {
            size_t room = sizeof(buf);
            if (c.t_whole == 0) {
                uint64_t allowed = read_allowance(&c.pacer, t);
                if (allowed < run->read_quantum) {
                    c.state = CONN_THROTTLED;
                    c.t_wake = pace_tick_after(read_due(&c.pacer));
                    return;
                }
                room = std::min<size_t>(room, allowed);
            }
            ssize_t n = recv(c.fd, buf, room, 0);
            if (n > 0) {
                t = now_ns();
                st.bytes_in += static_cast<uint64_t>(n);
                read_take(&c.pacer, t, static_cast<uint64_t>(n));
                if (!http_bytes(c, buf, static_cast<size_t>(n), t))
                    return;
                continue;
            }
            if (n == 0) {
                http_end(c, t);
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                fail(c, kind_of_errno(errno), t);
                return;
            }
            // Nothing there yet: the server has not sent it.
            c.state = CONN_RECEIVING;
            want(c, EPOLLIN);
            return;
        }
    }

    void on_readable(conn &c, uint64_t t)
    {
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            if (n > 0) {
                // The moment these bytes arrived, not when the loop woke:
                // an answer may end here, and the next message start. A
                // fast server's next answer can already wait for the next
                // recv, and with the wake-up's time its latency read 0.
                t = now_ns();
                st.bytes_in += static_cast<uint64_t>(n);
                if (run->opt->proto == PROTO_TOGGLE) {
                    on_toggle_data(c, buf, static_cast<size_t>(n), t);
                    if (c.state != CONN_RECEIVING && c.state != CONN_SENDING)
                        return;
                    if (c.state == CONN_SENDING && c.sent < run->request.size())
                        return;
                } else if (!http_bytes(c, buf, static_cast<size_t>(n), t)) {
                    return;
                }
                continue;
            }
            if (n == 0) {
                if (run->opt->proto == PROTO_TOGGLE)
                    fail(c, ERR_SHORT_BODY, t);
                else
                    http_end(c, t);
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
        if (reads_paced(c)) {
            // One-shot: whatever woke it, the state says what is next.
            if (c.state == CONN_SENDING)
                send_more(c, t);
            else if (c.state == CONN_RECEIVING)
                read_paced(c, t);
            return;
        }
        if (ev & (EPOLLIN | EPOLLHUP))
            on_readable(c, t);
        if (c.fd >= 0 && c.state == CONN_SENDING && (ev & EPOLLOUT))
            send_more(c, t);
    }

    // Requests that have waited longer than the time-out are errors; in
    // keep-open mode a connection never answered at all is counted apart
    // (a server that serves a bounded number of clients at once never
    // reaches it), so only the served ones can time out. A client that
    // waits out its own delay is not waiting for the server.
    void check_timeouts(uint64_t t)
    {
        for (conn &c : conns) {
            if (c.fd < 0 || c.state == CONN_WAITING || t - c.t_req < run->timeout_ns)
                continue;
            if (run->opt->keep_open && !c.served)
                continue;
            fail(c, ERR_TIMEOUT, t);
        }
    }

    // Open loop: requests fall due by the clock whatever the server does;
    // each starts on a free connection, at once or as soon as one frees.
    void take_arrivals(uint64_t t)
    {
        while (arrival_peek(&clock) <= t && arrival_peek(&clock) < run->t_end) {
            uint64_t due = arrival_take(&clock);
            if (due_counted(due))
                st.offered++;
            pending.push_back(due);
        }
        for (conn &c : conns) {
            if (pending.empty() || t >= run->t_end + DRAIN_START_NS)
                break;
            if (c.fd >= 0 || c.t_wake > t)
                continue;
            uint64_t due = pending.front();
            pending.pop_front();
            if (t - due >= LATE_NS && due_counted(due))
                st.late++;
            c.t_due = due;
            start(c, t);
        }
    }

    static bool timed(const conn &c)
    {
        return c.state == CONN_WAITING || c.state == CONN_PAUSED || c.state == CONN_THROTTLED;
    }

    // A connection whose timer is due: its delay is over, its next line
    // due, or its link has brought another quantum.
    void resume(conn &c, uint64_t t)
    {
        if (c.state == CONN_WAITING) {
            begin_message(c, t);
            return;
        }
        if (counting(t))
            hist_record(&st.lag, t - c.t_wake);
        if (c.state == CONN_PAUSED) {
            c.state = CONN_SENDING;
            send_more(c, t);
        } else {
            c.state = CONN_RECEIVING;
            read_paced(c, t);
        }
    }

    // One pass over the connections: sends what is due after a delay or a
    // pause, reads what a paced link allows, restarts idle ones (closed
    // loop) and finds the next moment that needs the loop. Returns whether
    // anything is still under way.
    bool tend(uint64_t t, uint64_t *wake)
    {
        bool busy = false;
        for (conn &c : conns) {
            if (c.fd >= 0) {
                busy = true;
                if (timed(c) && c.t_wake <= t)
                    resume(c, t);
                if (c.fd >= 0 && timed(c))
                    *wake = std::min(*wake, c.t_wake);
                continue;
            }
            if (c.t_wake == UINT64_MAX)
                continue;
            if (open_loop()) {
                if (c.t_wake > t)
                    *wake = std::min(*wake, c.t_wake);
                continue;
            }
            if (c.t_wake <= t)
                start(c, t);
            if (c.fd >= 0)
                busy = true;
            // A fresh connection may wait out its delay or a pause, or
            // read what its link allows; a refused one waits for its retry.
            if ((c.fd >= 0 && timed(c)) || (c.fd < 0 && c.t_wake != UINT64_MAX))
                *wake = std::min(*wake, c.t_wake);
        }
        return busy;
    }

    void loop()
    {
        ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) {
            perror("loadgen: epoll_create1");
            exit(2);
        }
        uint64_t t = now_ns();
        uint64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        uint64_t t0 = t;
        if (!open_loop())
            for (conn &c : conns)
                start(c, t);
        std::vector<epoll_event> events(conns.size() + 1);
        uint64_t next_scan = t + SCAN_NS;
        // Open loop: requests in flight at the end may finish within the
        // time-out; their latencies belong to the run.
        uint64_t drained_by = run->t_end + run->timeout_ns + SCAN_NS;
        for (;;) {
            t = now_ns();
            if (!open_loop() && run->t_end != 0 && t >= run->t_end)
                break;
            if (open_loop())
                take_arrivals(t);
            uint64_t wake = UINT64_MAX;
            bool busy = tend(t, &wake);
            if (open_loop()) {
                bool starting = !pending.empty() && t < run->t_end + DRAIN_START_NS;
                if (t >= run->t_end && ((!busy && !starting) || t >= drained_by))
                    break;
                if (t < run->t_end)
                    wake = std::min({wake, arrival_peek(&clock), run->t_end});
            } else if (!busy && wake == UINT64_MAX) {
                break;  // count mode: the budget is spent and all answered
            }
            if (t >= next_scan) {
                check_timeouts(t);
                next_scan = t + SCAN_NS;
            }
            uint64_t until = std::min(wake, next_scan);
            if (!open_loop() && run->t_end != 0)
                until = std::min(until, run->t_end);
            // Waits to the nanosecond: the delays and the open loop's due
            // times are far finer than a millisecond matters to them.
            uint64_t left = until <= t ? 0 : std::min<uint64_t>(until - t, 100'000'000);
            timespec ts{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
            int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &ts, nullptr);
            if (n < 0 && errno != EINTR) {
                perror("loadgen: epoll_pwait2");
                exit(2);
            }
            t = now_ns();
            for (int i = 0; i < n; i++)
                on_event(*static_cast<conn *>(events[i].data.ptr), events[i].events, t);
        }
        for (uint64_t due : pending)
            if (due_counted(due))
                st.unstarted++;
        for (conn &c : conns) {
            if (run->opt->keep_open && !c.served)
                st.unserved++;
            drop(c);
        }
        close(ep);
        st.cpu_s = static_cast<double>(clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0) / 1e9;
        st.wall_s = static_cast<double>(now_ns() - t0) / 1e9;
    }
};

[[noreturn]] void usage(const char *msg)
{
    if (msg != nullptr)
        fprintf(stderr, "loadgen: %s\n", msg);
    fputs(options_usage, stderr);
    exit(2);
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

std::string http_request(proto_kind proto, const std::string &path)
{
    if (proto == PROTO_HTTP10)
        return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: loadgen\r\n\r\n";
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: loadgen\r\nConnection: close\r\n\r\n";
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

// Descriptors beyond one per connection: the standard streams, each
// thread's epoll set, and what the C library may open.
constexpr rlim_t SPARE_FDS = 32;

// Raises the soft limit on descriptors to what the run needs, and the hard
// one too where the process may. False, with the reason, when it cannot.
bool allow_descriptors(rlim_t need, rlim_t *limit, std::string *why)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        *why = std::string("getrlimit: ") + strerror(errno);
        return false;
    }
    *limit = rl.rlim_cur;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need)
        return true;
    rlimit want = rl;
    want.rlim_cur = need;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need)
        want.rlim_max = need;
    if (setrlimit(RLIMIT_NOFILE, &want) < 0) {
        *why = std::to_string(need) + " descriptors are needed, but the limit is " + std::to_string(rl.rlim_cur) +
               " and the hard limit " + std::to_string(rl.rlim_max) + " (" + strerror(errno) +
               "): raise the hard limit (ulimit -Hn) or run fewer --conns";
        return false;
    }
    *limit = need;
    return true;
}

const double PERCENTILES[] = {0.5, 0.9, 0.99, 0.999};

// A histogram's figures in microseconds, as a JSON object.
void print_hist_json(const char *name, const latency_hist *h)
{
    double mean = h->total > 0 ? static_cast<double>(h->sum_ns) / static_cast<double>(h->total) / 1e3 : 0;
    printf("\"%s\":{\"mean\":%.3f", name, mean);
    const char *const keys[] = {"p50", "p90", "p99", "p999"};
    for (size_t i = 0; i < std::size(PERCENTILES); i++)
        printf(",\"%s\":%.3f", keys[i], static_cast<double>(hist_percentile(h, PERCENTILES[i])) / 1e3);
    printf(",\"max\":%.3f}", static_cast<double>(h->max_ns) / 1e3);
}

// The same in milliseconds, for a line of the summary.
void print_hist_text(const char *what, const latency_hist *h)
{
    double mean = h->total > 0 ? static_cast<double>(h->sum_ns) / static_cast<double>(h->total) / 1e6 : 0;
    printf("%s ms: mean %.1f  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f", what, mean,
           static_cast<double>(hist_percentile(h, 0.5)) / 1e6, static_cast<double>(hist_percentile(h, 0.9)) / 1e6,
           static_cast<double>(hist_percentile(h, 0.99)) / 1e6, static_cast<double>(h->max_ns) / 1e6);
}

// Many paths: the list, and the answers and body bytes of each size class.
void print_classes_json(const options &opt, const thread_stats &all, double secs)
{
    uint64_t bytes = 0;
    for (uint64_t b : all.class_bytes)
        bytes += b;
    printf(",\"paths\":{\"count\":%zu,\"order\":\"%s\",\"seed\":%llu,\"body_bytes\":%llu,\"body_mb_per_s\":%.3f,"
           "\"classes\":{",
           opt.paths.entries.size(), opt.in_order ? "in-order" : "drawn", static_cast<unsigned long long>(opt.seed),
           static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / 1e6 / secs);
    for (int k = 0; k < SIZE_CLASSES; k++)
        printf("%s\"%s\":{\"requests\":%llu,\"bytes\":%llu}", k > 0 ? "," : "", size_class_names[k],
               static_cast<unsigned long long>(all.class_done[k]), static_cast<unsigned long long>(all.class_bytes[k]));
    printf("}}");
}

void print_classes_text(const options &opt, const thread_stats &all, double secs)
{
    uint64_t bytes = 0;
    for (uint64_t b : all.class_bytes)
        bytes += b;
    printf("  %zu paths, %s: %.1f MB/s of bodies;", opt.paths.entries.size(),
           opt.in_order ? "in the list's order" : "drawn by weight", static_cast<double>(bytes) / 1e6 / secs);
    for (int k = 0; k < SIZE_CLASSES; k++)
        printf(" %s %llu", size_class_names[k], static_cast<unsigned long long>(all.class_done[k]));
    printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    options opt;
    std::string why;
    parse_result parsed = parse_options(argc, argv, &opt, &why);
    if (parsed == PARSE_HELP) {
        fputs(options_usage, stdout);
        return 0;
    }
    if (parsed == PARSE_ERROR)
        usage(why.c_str());
    std::vector<int> cpus = allowed_cpus();
    int nthreads = opt.threads > 0 ? opt.threads : std::max<int>(1, static_cast<int>(cpus.size()));
    nthreads = std::min(nthreads, opt.conns);
    rlim_t nofile = 0;
    if (!allow_descriptors(static_cast<rlim_t>(opt.conns) + static_cast<rlim_t>(nthreads) + SPARE_FDS, &nofile, &why)) {
        fprintf(stderr, "loadgen: %d connections: %s\n", opt.conns, why.c_str());
        return 2;
    }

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
    } else {
        run.request = http_request(opt.proto, opt.path);
    }
    run.expect = http_expect{opt.status, opt.ends, opt.has_body, opt.body, opt.has_whole, opt.whole};
    for (const path_entry &e : opt.paths.entries) {
        run.requests.push_back(http_request(opt.proto, e.path));
        run.patterns.push_back(e.path + "\n");
    }
    run.timeout_ns = static_cast<uint64_t>(opt.timeout * 1e9);
    run.delay_ns = static_cast<uint64_t>(opt.delay * 1e9);
    run.budget.store(opt.count);
    run.line_ends = request_line_ends(run.request);
    run.send_pace_ns = static_cast<uint64_t>(opt.send_pace * 1e9);
    run.read_quantum = opt.read_rate > 0 ? read_quantum(opt.read_rate, static_cast<uint64_t>(opt.rcvbuf),
                                                        static_cast<uint64_t>(opt.mss))
                                         : 0;

    std::vector<std::unique_ptr<worker>> workers;
    for (int i = 0; i < nthreads; i++) {
        auto w = std::make_unique<worker>();
        w->run = &run;
        hist_clear(&w->st.hist);
        hist_clear(&w->st.lag);
        for (group_stats &g : w->st.group) {
            hist_clear(&g.hist);
            hist_clear(&g.download);
        }
        int share = opt.conns / nthreads + (i < opt.conns % nthreads ? 1 : 0);
        w->conns.resize(static_cast<size_t>(share));
        path_draw_init(&w->draw, opt.seed, static_cast<unsigned>(i));
        // Client k of thread i is client k * nthreads + i of the run, so
        // the slow ones are spread over the threads.
        for (int k = 0; k < share; k++)
            w->conns[static_cast<size_t>(k)].slow = k * nthreads + i < opt.slow_conns;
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
    if (opt.pace == PACE_OPEN) {
        // Each thread drives an equal share of the offered rate on its own
        // connections; see arrival_init for how the shares interleave.
        for (int i = 0; i < nthreads; i++)
            arrival_init(&workers[static_cast<size_t>(i)]->clock, opt.arrivals, opt.rate / nthreads,
                         run.t_start + static_cast<uint64_t>(1e9 * i / opt.rate),
                         opt.seed * 0x9e3779b97f4a7c15u + static_cast<uint64_t>(i));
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
    hist_clear(&all.lag);
    for (group_stats &g : all.group) {
        hist_clear(&g.hist);
        hist_clear(&g.download);
    }
    uint64_t t_last = 0;
    // The busiest thread: the average over all of them hides one that
    // cannot keep up with its share.
    double busy_max = 0;
    for (const auto &w : workers) {
        hist_merge(&all.hist, &w->st.hist);
        hist_merge(&all.lag, &w->st.lag);
        for (int g = 0; g < GROUPS; g++) {
            hist_merge(&all.group[g].hist, &w->st.group[g].hist);
            hist_merge(&all.group[g].download, &w->st.group[g].download);
            all.group[g].done += w->st.group[g].done;
            all.group[g].errors += w->st.group[g].errors;
        }
        if (w->st.wall_s > 0)
            busy_max = std::max(busy_max, w->st.cpu_s / w->st.wall_s);
        all.done += w->st.done;
        all.done_all += w->st.done_all;
        all.conns_done += w->st.conns_done;
        all.bytes_out += w->st.bytes_out;
        all.bytes_in += w->st.bytes_in;
        all.unserved += w->st.unserved;
        all.offered += w->st.offered;
        all.late += w->st.late;
        all.unstarted += w->st.unstarted;
        for (int k = 0; k < ERR_KINDS; k++)
            all.errors[k] += w->st.errors[k];
        for (int k = 0; k < SIZE_CLASSES; k++) {
            all.class_done[k] += w->st.class_done[k];
            all.class_bytes[k] += w->st.class_bytes[k];
        }
        t_last = std::max(t_last, w->st.t_last);
    }
    uint64_t errors = 0;
    for (int k = 0; k < ERR_KINDS; k++)
        errors += all.errors[k];
    latency_hist download;
    hist_clear(&download);
    for (const group_stats &g : all.group)
        hist_merge(&download, &g.download);
    const int group_conns[GROUPS] = {opt.conns - opt.slow_conns, opt.slow_conns};
    double send_span = opt.send_pace * static_cast<double>(run.line_ends.size() - 1);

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
    bool open_loop = opt.pace == PACE_OPEN;
    // Open loop: the share of the due requests that were answered right
    // (latency counts from when each was due, so a late one still counts).
    double answered_share =
        all.offered > 0 ? static_cast<double>(std::min(all.done, all.offered)) / static_cast<double>(all.offered) : 0;

    if (opt.json) {
        printf("{\"proto\":\"%s\",\"mode\":\"%s\",\"port\":%d,\"conns\":%d,\"threads\":%d,"
               "\"cpus\":\"%s\",\"seconds\":%.6f,\"requests\":%llu,\"req_per_s\":%.3f,\"requests_all\":%llu,"
               "\"conns_done\":%llu,\"conn_per_s\":%.3f,\"bytes_out\":%llu,\"bytes_in\":%llu,"
               "\"latency_us\":{\"mean\":%.3f,\"p50\":%.3f,\"p90\":%.3f,\"p99\":%.3f,\"p999\":%.3f,\"max\":%.3f},"
               "\"errors_total\":%llu,\"errors\":{",
               proto_name(opt.proto),
               opt.proto != PROTO_TOGGLE ? "request"
               : opt.keep_open           ? "keep-open"
                                         : "sessions",
               opt.port, opt.conns, nthreads, where.c_str(), secs, static_cast<unsigned long long>(all.done), rate,
               static_cast<unsigned long long>(all.done_all), static_cast<unsigned long long>(all.conns_done),
               conn_rate, static_cast<unsigned long long>(all.bytes_out), static_cast<unsigned long long>(all.bytes_in),
               mean_us, us(0.5), us(0.9), us(0.99), us(0.999), static_cast<double>(all.hist.max_ns) / 1e3,
               static_cast<unsigned long long>(errors));
        for (int k = 0; k < ERR_KINDS; k++)
            printf("%s\"%s\":%llu", k > 0 ? "," : "", err_kind_names[k],
                   static_cast<unsigned long long>(all.errors[k]));
        printf("},\"unserved\":%llu,\"loadgen_busy\":%.3f,\"pace\":\"%s\",\"delay_ms\":%.3f,"
               "\"offered_rate\":%.3f,\"offered\":%llu,\"late\":%llu,\"unstarted\":%llu,\"answered_share\":%.6f",
               static_cast<unsigned long long>(all.unserved), busy, open_loop ? "open" : "closed", opt.delay * 1e3,
               open_loop ? opt.rate : 0.0, static_cast<unsigned long long>(all.offered),
               static_cast<unsigned long long>(all.late), static_cast<unsigned long long>(all.unstarted),
               answered_share);
        // Readers that know only the keys above need not know those below.
        printf(",");
        print_hist_json("download_us", &download);
        printf(",\"loadgen_busy_max\":%.3f,", busy_max);
        print_hist_json("pace_lag_us", &all.lag);
        bool link = opt.read_rate > 0;
        printf(",\"read_rate\":%.3f,\"rcvbuf\":%d,\"mss\":%d,\"read_quantum\":%llu,\"send_pace_ms\":%.3f,"
               "\"send_span_ms\":%.3f,\"slow_conns\":%d,\"nofile\":%llu",
               opt.read_rate, link ? opt.rcvbuf : 0, link ? opt.mss : 0,
               static_cast<unsigned long long>(run.read_quantum), opt.send_pace * 1e3, send_span * 1e3, opt.slow_conns,
               static_cast<unsigned long long>(nofile));
        for (int g = 0; g < GROUPS; g++) {
            const group_stats &gs = all.group[g];
            printf(",\"%s\":{\"conns\":%d,\"requests\":%llu,\"req_per_s\":%.3f,\"errors_total\":%llu,", group_names[g],
                   group_conns[g], static_cast<unsigned long long>(gs.done), static_cast<double>(gs.done) / secs,
                   static_cast<unsigned long long>(gs.errors));
            print_hist_json("latency_us", &gs.hist);
            printf(",");
            print_hist_json("download_us", &gs.download);
            printf("}");
        }
        if (opt.has_paths)
            print_classes_json(opt, all, secs);
        printf("}\n");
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
        if (opt.delay > 0)
            printf("  every client waited %.3f ms before each request\n", opt.delay * 1e3);
        if (open_loop)
            printf("  open loop at %.0f/s: %llu due, %.2f %% answered right, %llu started late, %llu never started\n",
                   opt.rate, static_cast<unsigned long long>(all.offered), answered_share * 100,
                   static_cast<unsigned long long>(all.late), static_cast<unsigned long long>(all.unstarted));
        if (opt.proto != PROTO_TOGGLE) {
            printf("  ");
            print_hist_text("download", &download);
            printf("\n");
        }
        if (opt.has_paths)
            print_classes_text(opt, all, secs);
        if (opt.slow_conns > 0) {
            printf("  %d of %d clients slow:", opt.slow_conns, opt.conns);
            if (opt.read_rate > 0) {
                std::string segments = opt.mss > 0 ? std::to_string(opt.mss) : std::string("the kernel's");
                printf(" reading %.0f bytes/s (receive buffer %d, segments %s, %llu bytes a read)", opt.read_rate,
                       opt.rcvbuf, segments.c_str(), static_cast<unsigned long long>(run.read_quantum));
            }
            if (opt.send_pace > 0)
                printf("%s a request line every %.1f ms (%.1f ms a request)", opt.read_rate > 0 ? "," : "",
                       opt.send_pace * 1e3, send_span * 1e3);
            printf("\n");
            for (int g = 0; g < GROUPS; g++) {
                const group_stats &gs = all.group[g];
                if (group_conns[g] == 0 || group_conns[g] == opt.conns)
                    continue;
                printf("  %s clients: %llu answered right, %.1f/s, errors %llu; ", group_names[g],
                       static_cast<unsigned long long>(gs.done), static_cast<double>(gs.done) / secs,
                       static_cast<unsigned long long>(gs.errors));
                print_hist_text("latency", &gs.hist);
                printf("\n");
            }
            printf("  busiest generator thread %.0f %%; pacing timers late by p99 %.0f us, at most %.0f us\n",
                   busy_max * 100, static_cast<double>(hist_percentile(&all.lag, 0.99)) / 1e3,
                   static_cast<double>(all.lag.max_ns) / 1e3);
        }
    }
    return 0;
}
