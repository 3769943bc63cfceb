// End-to-end test helper: starts built programs on free loopback ports,
// captures their output, talks to them over raw sockets and stops them.
//
// Deliberately independent of common/: a bug shared by client and server
// code cannot hide behind it. Every wait is bounded; TEST_TIMEOUT_MULTIPLIER
// in the environment scales all bounds for slow or sanitized builds.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Seconds scaled by TEST_TIMEOUT_MULTIPLIER (default 1).
double scaled(double seconds);

// Path of a built program (the build's bin directory).
std::string bin(std::string_view name);

// A TCP port that nothing listens on right now, reserved for this test
// program until it ends: test programs running side by side never get the
// same one. At most 60000, so every server here accepts it.
int free_port();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Writes a file below path (creating folders on the way) with the given
    // bytes and mode; returns its full path.
    std::string write(std::string_view rel, std::string_view bytes, unsigned mode = 0644) const;
    std::string mkdir(std::string_view rel, unsigned mode = 0755) const;
};

struct StartOptions {
    std::string cwd;               // working directory; empty keeps the test's
    std::string stdin_data;        // fed on standard input (then end of input)
    bool stdin_open = false;       // keep standard input open (a pipe never written)
    std::vector<std::string> env;  // extra NAME=value entries
    int stdout_fd = -1;            // when >= 0, standard output goes here
                                   // (a pipe the test drains), not to a file
};

// A started program in a process group of its own, its standard output and
// error captured in files.
struct Proc {
    pid_t pid = -1;
    std::string name;
    std::string out_path, err_path;
    int stdin_fd = -1;
    int status = -1;  // wait status once reaped
    bool reaped = false;

    Proc() = default;
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    Proc(Proc &&other) noexcept;
    Proc &operator=(Proc &&other) noexcept;
    // Kills the whole process group if it still runs, reaps it, and reports
    // a sanitizer finding in its output as a test failure. Prints the
    // captured output when the current test has failed.
    ~Proc();

    std::string out() const;
    std::string err() const;

    // True while the process has not ended (reaps it when it has).
    bool alive();
    // Waits up to seconds (scaled) for the process to end; returns its wait
    // status, or -1 when it is still running.
    int wait(double seconds);
    // Sends sig to the process group and waits for the leader to end; falls
    // back to SIGKILL after the bound. Returns the wait status.
    int stop(int sig = SIGTERM, double seconds = 10);
    // Sends sig to the leader only.
    void signal(int sig) const;
    // Waits until standard output holds needle at least count times.
    bool wait_output(std::string_view needle, double seconds = 10, int count = 1) const;
};

Proc start(const std::vector<std::string> &argv, const StartOptions &opts = {});

// Starts a server and waits until it accepts on port (127.0.0.1), failing
// early when it dies. The server runs on after the probe connection, which is
// closed at once: servers see it as one short client, so tests that count
// hits should use start() with wait_listening() instead.
Proc start_server(const std::vector<std::string> &argv, int port, const StartOptions &opts = {});

// True when some socket listens on TCP port (read from /proc/net/tcp).
bool port_listening(int port);

// Connections waiting in the accept queue of the socket that listens on TCP
// port, or -1 when none listens there.
int listen_queue(int port);

// Waits until pid has a listening TCP socket on port, without connecting
// (read from /proc/net/tcp), failing early when the process ends.
bool wait_listening(Proc &p, int port, double seconds = 10);

// Runs a program to its end with stdin_data on standard input.
struct Result {
    int status = -1;  // wait status; -1 when it had to be killed
    std::string out, err;
};
Result run(const std::vector<std::string> &argv, const StartOptions &opts = {}, double seconds = 30);

// Exit code of a wait status, or -1 when it did not exit normally.
int exit_code(int status);

// Connects to 127.0.0.1:port; -1 on failure. Close-on-exec.
int connect_port(int port);
bool send_all(int fd, std::string_view bytes);
// Reads until end of stream or the bound; *eof tells which ended it.
std::string recv_until_eof(int fd, double seconds = 10, bool *eof = nullptr);
// Reads exactly n bytes unless end of stream or the bound comes first.
std::string recv_exact(int fd, size_t n, double seconds = 10);
// True when nothing arrives on fd within seconds (unscaled: a short probe).
bool quiet_for(int fd, double seconds);

// One HTTP-style exchange: connect, send, read to the end of the connection.
std::string exchange(int port, std::string_view request, double seconds = 10);

// Process facts from /proc.
int count_fds(pid_t pid);
int count_threads(pid_t pid);
std::vector<std::string> thread_names(pid_t pid);
std::vector<pid_t> child_pids(pid_t pid);
int count_zombie_children(pid_t pid);
// True when every thread of pid sleeps in the kernel (state S): none is on
// its way to the call it waits in.
bool all_threads_asleep(pid_t pid);
// Resident KiB of each thread stack that has a guard page of its own (an
// anonymous read-write area right above a one-page anonymous inaccessible
// one), in address order; the main thread's stack is not among them. Empty
// once pid has gone.
std::vector<long> thread_stack_rss_kib(pid_t pid);
// Opens n connections to the server on port that send nothing, waits until
// it has logged start_line once for each and every thread sleeps, and
// expects a stack for each of them with at most most_pages resident pages.
// Returns the connections, still open.
std::vector<int> idle_within_stack_pages(const Proc &server, int port, std::string_view start_line, size_t n,
                                         long most_pages);

// Polls pred every few milliseconds until it holds or the bound passes.
template <class Pred> bool eventually(Pred pred, double seconds = 10);

// Lines of text (split at '\n', the '\n' dropped).
std::vector<std::string> lines(std::string_view text);
// Number of non-overlapping occurrences of needle in text.
int count(std::string_view text, std::string_view needle);

void sleep_ms(int ms);

template <class Pred> bool eventually(Pred pred, double seconds)
{
    double bound = scaled(seconds);
    for (double waited = 0; waited < bound; waited += 0.005) {
        if (pred())
            return true;
        sleep_ms(5);
    }
    return pred();
}

}  // namespace e2e
