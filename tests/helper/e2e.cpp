/*
 * Runs programs as child processes and observes them from outside, through captured output files,
 * raw sockets and /proc. start() forks and execs a program into its own process group and returns
 * a Proc that owns the pid, the output files and, when asked for, the write end of an input pipe;
 * start_server() and run() build on it. Waiting mostly goes through eventually(), which polls a
 * condition up to a scaled bound, and Proc::alive() reaps the child as a side effect of such
 * polling. Many setup problems are recorded as gtest failures while a fallback value is returned,
 * so callers still check what they got.
 */
#include "tests/helper/e2e.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

static double elapsed_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double scaled(double seconds)
{
    const char *m = getenv("TEST_TIMEOUT_MULTIPLIER");
    double k = m != nullptr ? atof(m) : 1.0;
    // atof gives 0 for text that is no number, so garbage, zero and negative values all fall back
    // to 1. A multiplier of 3 turns a bound of 10 s into 30 s.
    return seconds * (k > 0 ? k : 1.0);
}

std::string bin(std::string_view name)
{
    return std::string(E2E_BIN_DIR) + "/" + std::string(name);
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Lowest port of the range the system takes ephemeral ports from (for
// outgoing connections and bind to port 0).
static int ephemeral_low()
{
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    f >> low;
    // A file that cannot be read leaves low at 0; 32768 is the usual Linux default.
    return low > 0 ? low : 32768;
}

// Test programs run side by side (ctest -j), each picking ports of its own.
// A port handed out here is reserved for the life of this process by an
// exclusive lock on a file named after it, so no other test program gets it
// too; the lock goes when the process ends. Candidates lie below the
// ephemeral range, where no outgoing connection can take them meanwhile,
// and never above 60000, the highest port filehaven accepts.
int free_port()
{
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    // The pid goes into the seed so that programs started together walk through different
    // candidates. The generator is shared by all callers, hence the mutex.
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    const char *tmp = getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    constexpr int LOWEST = 10000;
    constexpr int HIGHEST = 60000;
    int high = ephemeral_low();
    // An ephemeral range that starts at or below 11000 leaves too few candidates under it, so the
    // whole span is used instead. A start of 32768 gives picks from 10000 to 32767, a start of
    // 1024 gives 10000 to 60000.
    if (high <= LOWEST + 1000 || high > HIGHEST + 1)
        high = HIGHEST + 1;
    std::uniform_int_distribution<int> pick(LOWEST, high - 1);

    for (int attempt = 0; attempt < 1000; attempt++) {
        int port = pick(rng);
        std::string path = dir + "/e2e-port-" + std::to_string(port) + ".lock";
        // Close-on-exec matters here: the lock belongs to the open file description, so a started
        // program that inherited it would keep the port reserved after this process has ended.
        int lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_fd < 0)
            continue;
        // Each call opens the file anew, and flock treats separate opens as rivals even within one
        // process, so a port already handed out here is refused too.
        if (flock(lock_fd, LOCK_EX | LOCK_NB) < 0) {
            close(lock_fd);
            continue;
        }
        // Bindable the way the servers bind: all addresses, address reuse.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // Address reuse lets the bind succeed over old connections in TIME_WAIT, while a socket
        // still listening on the port makes it fail.
        bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        if (fd >= 0)
            close(fd);
        if (!ok) {
            // Closing the descriptor drops the lock, so a port taken by some unrelated program
            // does not stay reserved.
            close(lock_fd);
            continue;
        }
        // lock_fd stays open on purpose: it holds the reservation.
        return port;
    }
    ADD_FAILURE() << "free_port: no free port found";
    return 0;
}

// A new directory under TMPDIR (or /tmp); empty on failure.
static std::string make_temp_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/e2e.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return {};
    }
    return buf.data();
}

TempDir::TempDir() : path(make_temp_dir()) {}

// Every filesystem call here takes an error_code, so nothing is thrown out of the destructor. With
// an empty path, left by a failed mkdtemp, the walk ends at once and there is nothing to remove.
TempDir::~TempDir()
{
    std::error_code ec;
    // Restore search and read rights that tests took away, so removal works.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The rights are added before increment() runs, because that is when the iterator opens
        // this directory to descend into it.
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
}

std::string TempDir::write(std::string_view rel, std::string_view bytes, unsigned mode) const
{
    // rel must be relative: joining an absolute path would replace the temporary directory
    // altogether.
    fs::path full = fs::path(path) / rel;
    fs::create_directories(full.parent_path());
    {
        std::ofstream f(full, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The block above has closed the stream, so the bytes are written before the mode can take
    // access away. chmod ignores the umask: mode 0666 stays 0666 under a umask of 022.
    chmod(full.c_str(), mode);
    return full.string();
}

std::string TempDir::mkdir(std::string_view rel, unsigned mode) const
{
    fs::path full = fs::path(path) / rel;
    fs::create_directories(full);
    // Only the last directory gets the mode; parents created on the way keep the default one.
    chmod(full.c_str(), mode);
    return full.string();
}

// Reads up to end of file instead of asking for the size, which /proc reports as 0. A missing or
// unreadable file gives an empty string, which the /proc helpers below take as a sign that the
// process or thread has gone.
static std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Proc::Proc(Proc &&o) noexcept
{
    *this = std::move(o);
}

// Swaps instead of overwriting, so whatever this object held moves to the other one, whose
// destructor then stops that process and deletes its files. In the move constructor this object
// starts with pid -1, which leaves the source with nothing to clean up.
Proc &Proc::operator=(Proc &&o) noexcept
{
    std::swap(pid, o.pid);
    std::swap(name, o.name);
    std::swap(out_path, o.out_path);
    std::swap(err_path, o.err_path);
    std::swap(stdin_fd, o.stdin_fd);
    std::swap(status, o.status);
    std::swap(reaped, o.reaped);
    return *this;
}

// The order counts: the process is stopped first so that its output is complete, then the output
// is examined, and the files go last. A Proc that was moved from or never forked has no positive
// pid and is skipped.
Proc::~Proc()
{
    if (pid <= 0)
        return;
    if (!reaped)
        stop(SIGKILL, 5);
    if (stdin_fd >= 0)
        close(stdin_fd);
    std::string e = err();
    if (e.find("Sanitizer") != std::string::npos || e.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << name << " reported a sanitizer finding:\n" << e;
    // Checked after the sanitizer test above, so a finding reported there also gets the output
    // printed.
    if (::testing::Test::HasFailure()) {
        std::string o = out();
        // Only the tail is kept: of 25000 bytes the first 5000 give way to the "[...]" mark.
        if (o.size() > 20000)
            o = "[...]" + o.substr(o.size() - 20000);
        if (e.size() > 20000)
            e = "[...]" + e.substr(e.size() - 20000);
        fprintf(stderr, "---- %s (pid %d) standard output ----\n%s\n---- standard error ----\n%s\n----\n", name.c_str(),
                static_cast<int>(pid), o.c_str(), e.c_str());
    }
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    std::error_code ec;
    // remove() does not recurse, so the directory goes only once both files have been unlinked.
    fs::remove(fs::path(out_path).parent_path(), ec);
}

std::string Proc::out() const
{
    return slurp(out_path);
}
std::string Proc::err() const
{
    return slurp(err_path);
}

// waitpid with WNOHANG returns 0 while the child runs. When it returns the pid, the child is
// reaped and its status can be fetched no second time, so it is stored; the reaped flag then keeps
// later calls from asking about a pid the system may have given to another process.
bool Proc::alive()
{
    if (reaped)
        return false;
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        status = st;
        reaped = true;
        return false;
    }
    return true;
}

int Proc::wait(double seconds)
{
    // alive() fills in status when it reaps, so status is valid whenever done is true.
    // eventually() does the scaling of seconds.
    bool done = eventually([&] { return !alive(); }, seconds);
    return done ? status : -1;
}

void Proc::signal(int sig) const
{
    if (pid > 0)
        kill(pid, sig);
}

int Proc::stop(int sig, double seconds)
{
    // Once the leader is reaped no signal is sent, and repeated calls return the stored status; a
    // Proc that never started returns -1.
    if (pid <= 0 || reaped)
        return status;
    // A negative pid addresses the whole process group, whose id equals the leader's pid because
    // start() set it so.
    kill(-pid, sig);
    if (wait(seconds) == -1) {
        kill(-pid, SIGKILL);
        wait(10);
    }
    // Children of the group (forked servers) go too.
    kill(-pid, SIGKILL);
    return status;
}

bool Proc::wait_output(std::string_view needle, double seconds, int n) const
{
    // Reads the whole captured file again at each poll. With StartOptions::stdout_fd set that file
    // stays empty, so the needle would never be found.
    return eventually([&] { return count(out(), needle) >= n; }, seconds);
}

// When the pipe or the fork fails, the Proc comes back with pid -1. Later failures happen in the
// child and show only in its exit code: 126 when its descriptors or working directory could not be
// set up, 127 when the exec failed.
Proc start(const std::vector<std::string> &argv, const StartOptions &opts)
{
    Proc p;
    p.name = argv.empty() ? "?" : fs::path(argv[0]).filename().string();
    std::string dir = make_temp_dir();
    p.out_path = dir + "/stdout";
    p.err_path = dir + "/stderr";

    int in_pipe[2] = {-1, -1};
    // Without data and without stdin_open the program gets /dev/null and meets end of input at its
    // first read.
    bool feed = !opts.stdin_data.empty() || opts.stdin_open;
    // Without close-on-exec the program would inherit the write end of its own input pipe and
    // never see end of input.
    if (feed && pipe2(in_pipe, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return p;
    }

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return p;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // Close-on-exec, so that the program gets its three standard
        // descriptors and nothing more: tests count its descriptors.
        int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        int in = feed ? in_pipe[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // program.
        if (out < 0 || err < 0 || in < 0)
            _exit(126);
        // dup2 onto itself would keep the flag, so that case clears it.
        auto onto = [](int fd, int target) {
            if (fd == target)
                fcntl(fd, F_SETFD, 0);
            else
                dup2(fd, target);
        };
        onto(in, 0);
        onto(opts.stdout_fd >= 0 ? opts.stdout_fd : out, 1);
        onto(err, 2);
        // Comes after the output files are opened, so a relative TMPDIR still leads to them. A
        // relative argv[0] is looked up from the new directory.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) < 0)
            _exit(126);
        // putenv keeps the pointer itself, which is fine because the strings live in opts until
        // execv replaces the process image. An entry replaces an inherited variable of the same
        // name.
        for (const auto &e : opts.env)
            putenv(const_cast<char *>(e.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    // Set in the parent as well as in the child: whichever runs first, the group exists before
    // stop() can signal it.
    setpgid(pid, pid);
    p.pid = pid;
    if (feed) {
        // With the read end still open here, a write after the program's end would block on a full
        // pipe instead of failing.
        close(in_pipe[0]);
        p.stdin_fd = in_pipe[1];
        if (!opts.stdin_data.empty()) {
            // A writer thread, so a program that answers before it has read
            // all its input cannot deadlock the test.
            int fd = in_pipe[1];
            bool keep = opts.stdin_open;
            std::string data = opts.stdin_data;
            // The thread closes the descriptor in this case, so the Proc must give it up or its
            // destructor would close it a second time.
            if (!keep)
                p.stdin_fd = -1;
            std::thread(
                [fd, keep](const std::string &bytes) {
                    ::signal(SIGPIPE, SIG_IGN);
                    // On a pipe send_all() falls back to write(), which has no MSG_NOSIGNAL;
                    // SIGPIPE is therefore ignored first, and that holds for the whole test
                    // process.
                    send_all(fd, bytes);
                    if (!keep)
                        close(fd);
                },
                std::move(data))
                .detach();
        }
    }
    return p;
}

int listen_queue(int port)
{
    char want[16];
    // The table gives ports as four upper-case hex digits after the address, so port 8080 is
    // looked up as ":1F90". Only IPv4 sockets are listed in it.
    snprintf(want, sizeof(want), ":%04X", port);
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        std::string slot, local, remote, state, queues;
        // queues holds the send and receive queue in hex, separated by a colon:
        // "00000000:00000003" yields 3 for a listening socket. State 0A is the listening state.
        ss >> slot >> local >> remote >> state >> queues;
        // For a listening socket the receive queue is its accept queue.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return static_cast<int>(strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16));
    }
    // Differs from 0, which means a listening socket with nobody waiting.
    return -1;
}

bool port_listening(int port)
{
    return listen_queue(port) >= 0;
}

bool wait_listening(Proc &p, int port, double seconds)
{
    // The death of the process also ends the polling, so a failed start does not use up the whole
    // bound; the second alive() tells the two outcomes apart.
    return eventually([&] { return !p.alive() || port_listening(port); }, seconds) && p.alive();
}

Proc start_server(const std::vector<std::string> &argv, int port, const StartOptions &opts)
{
    Proc p = start(argv, opts);
    bool ok = eventually(
        [&] {
            if (!p.alive())
                return true;
            int fd = connect_port(port);
            if (fd < 0)
                return false;
            close(fd);
            return true;
        },
        10);
    // Reached both when the program has died and when the bound has passed. The Proc is returned
    // either way, so callers check alive() before relying on it.
    if (!ok || !p.alive())
        ADD_FAILURE() << p.name << " did not start accepting on port " << port;
    return p;
}

Result run(const std::vector<std::string> &argv, const StartOptions &opts, double seconds)
{
    Proc p = start(argv, opts);
    Result r;
    r.status = p.wait(seconds);
    if (r.status == -1)
        ADD_FAILURE() << p.name << " did not end within " << scaled(seconds) << " s";
    // Copied out before p goes, since its destructor deletes the files. That destructor also kills
    // a program that overran the bound.
    r.out = p.out();
    r.err = p.err();
    return r;
}

int exit_code(int status)
{
    // The sign is tested first because -1 stands for no wait status at all. A program ended by a
    // signal gives -1 as well.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connect_port(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    while (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        if (errno == EINTR)
            continue;
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // Lets the same function write to pipes, which refuse send() with ENOTSOCK.
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A call may take only part of the bytes; the loop goes on from there. When false is
        // returned, some of them may already have been sent.
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads what arrives until end of stream, limit bytes or the deadline.
static std::string recv_bounded(int fd, size_t limit, double seconds, bool *eof)
{
    std::string got;
    auto t0 = clock_type::now();
    double bound = scaled(seconds);
    if (eof != nullptr)
        *eof = false;
    char buf[65536];
    while (got.size() < limit) {
        // The bound covers the whole read, not each wait, so a peer that trickles bytes cannot
        // extend it.
        double left = bound - elapsed_since(t0);
        if (left <= 0)
            break;
        pollfd pfd = {fd, POLLIN, 0};
        // The added millisecond keeps a small remainder from becoming a zero wait: 0.0004 s left
        // gives 1 ms, not a busy loop.
        int rc = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        // Never asks for more than the limit allows, so bytes beyond it stay in the socket for the
        // next call.
        size_t want = std::min(sizeof(buf), limit - got.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error such as a connection reset counts as the end too, so *eof tells that the
        // stream ended, not that it ended in order.
        if (n <= 0) {
            if (eof != nullptr)
                *eof = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string recv_until_eof(int fd, double seconds, bool *eof)
{
    return recv_bounded(fd, SIZE_MAX, seconds, eof);
}

std::string recv_exact(int fd, size_t n, double seconds)
{
    return recv_bounded(fd, n, seconds, nullptr);
}

bool quiet_for(int fd, double seconds)
{
    pollfd pfd = {fd, POLLIN, 0};
    // Only a time-out gives 0. End of stream makes the descriptor readable, so a connection the
    // peer has closed is not quiet.
    return poll(&pfd, 1, static_cast<int>(seconds * 1000)) == 0;
}

std::string exchange(int port, std::string_view request, double seconds)
{
    int fd = connect_port(port);
    if (fd < 0) {
        ADD_FAILURE() << "connect to port " << port << ": " << strerror(errno);
        return {};
    }
    send_all(fd, request);
    bool eof = false;
    std::string got = recv_until_eof(fd, seconds, &eof);
    if (!eof)
        ADD_FAILURE() << "connection on port " << port << " did not end within " << scaled(seconds) << " s";
    close(fd);
    return got;
}

// Gives -1 when the process has gone or its directory cannot be read. Asked about the calling
// process, the count includes the descriptor that the iterator itself holds.
int count_fds(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return ec ? -1 : n;
}

int count_threads(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return ec ? -1 : n;
}

std::vector<std::string> thread_names(pid_t pid)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A thread that ends between the listing and this read contributes an empty name.
        std::string comm = slurp(it->path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(comm);
    }
    return names;
}

// Parent pid and state of a process from /proc/PID/stat; false when gone.
static bool proc_stat(pid_t pid, pid_t *ppid, char *state)
{
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is searched for. In "42 (a) b) S 7" the text after it starts with state S and
    // parent 7.
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    std::istringstream ss(s.substr(close_paren + 2));
    long pp = 0;
    *state = '\0';
    ss >> *state >> pp;
    *ppid = static_cast<pid_t>(pp);
    return true;
}

std::vector<pid_t> child_pids(pid_t pid)
{
    std::vector<pid_t> kids;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t child = static_cast<pid_t>(std::stol(n));
        pid_t ppid;
        char state;
        // A process that ended since the listing is passed over. Zombies still have a stat entry
        // and are included; grandchildren are not.
        if (proc_stat(child, &ppid, &state) && ppid == pid)
            kids.push_back(child);
    }
    return kids;
}

int count_zombie_children(pid_t pid)
{
    int n = 0;
    for (pid_t child : child_pids(pid)) {
        pid_t ppid;
        char state;
        if (proc_stat(child, &ppid, &state) && state == 'Z')
            n++;
    }
    return n;
}

bool all_threads_asleep(pid_t pid)
{
    int seen = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string s = slurp(it->path().string() + "/stat");
        size_t close_paren = s.rfind(')');
        // The state letter follows the closing parenthesis and a space. Threads are read one after
        // another, so the result is no single snapshot, and a thread that vanishes meanwhile makes
        // it false.
        if (close_paren == std::string::npos || close_paren + 2 >= s.size() || s[close_paren + 2] != 'S')
            return false;
        seen++;
    }
    // Requiring at least one thread keeps a process that has gone from passing as asleep.
    return !ec && seen > 0;
}

std::vector<long> thread_stack_rss_kib(pid_t pid)
{
    struct area {
        unsigned long start, end;
        std::string perms;
        bool anonymous;
        long rss_kib;
    };
    std::vector<area> areas;
    std::istringstream smaps(slurp("/proc/" + std::to_string(pid) + "/smaps"));
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream ls(line);
        std::string first;
        ls >> first;
        // In smaps each mapping has a header line followed by "Key: value" lines, so an Rss value
        // belongs to the area added last.
        if (first == "Rss:") {
            if (!areas.empty())
                ls >> areas.back().rss_kib;
            continue;
        }
        size_t dash = first.find('-');
        // Skips the other key lines, such as "Size:", and leaves the headers, which begin with an
        // address range like 7f00-8f00.
        if (first.empty() || first.back() == ':' || dash == std::string::npos)
            continue;
        area a{std::stoul(first.substr(0, dash), nullptr, 16), std::stoul(first.substr(dash + 1), nullptr, 16), "",
               false, 0};
        std::string offset, dev, inode, name;
        ls >> a.perms >> offset >> dev >> inode >> name;
        a.anonymous = name.empty();
        areas.push_back(a);
    }
    unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    std::vector<long> stacks;
    for (size_t i = 1; i < areas.size(); i++) {
        const area &guard = areas[i - 1];
        const area &a = areas[i];
        // The inaccessible area must end exactly where the stack starts and be one page long; this
        // tells a thread stack from other anonymous memory. The loop starts at 1 because each area
        // is compared with the one before it.
        if (a.anonymous && a.perms == "rw-p" && guard.anonymous && guard.perms == "---p" && guard.end == a.start &&
            guard.end - guard.start == page)
            stacks.push_back(a.rss_kib);
    }
    return stacks;
}

// A final '\n' adds no empty last line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string_view::npos) {
            out.emplace_back(text.substr(from));
            break;
        }
        out.emplace_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

int count(std::string_view text, std::string_view needle)
{
    // An empty needle is found at every position without moving forward, so the loop below would
    // not end.
    if (needle.empty())
        return 0;
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

std::vector<int> idle_within_stack_pages(const Proc &server, int port, std::string_view start_line, size_t n,
                                         long most_pages)
{
    // With pages of 4096 bytes this is 4, so a most_pages of 3 allows 12 KiB per stack.
    long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    std::vector<int> clients;
    for (size_t i = 0; i < n; i++) {
        int fd = connect_port(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            clients.push_back(fd);
    }
    // A thread logs its start line and then waits for its client: once every
    // line is there and every thread sleeps, each one waits.
    EXPECT_TRUE(server.wait_output(start_line, 10, static_cast<int>(n)));
    EXPECT_TRUE(eventually([&] { return all_threads_asleep(server.pid); }));
    // Measured only after the threads have gone to sleep, since a running one may still touch
    // further stack pages.
    std::vector<long> stacks = thread_stack_rss_kib(server.pid);
    EXPECT_EQ(stacks.size(), n) << "a stack per idle connection";
    for (size_t i = 0; i < stacks.size(); i++)
        EXPECT_LE(stacks[i], most_pages * page_kib)
            << "stack " << i << " of an idle connection has " << stacks[i] / page_kib << " pages resident";
    // The caller has to close these; connections that failed were reported above and are not in
    // the list.
    return clients;
}

}  // namespace e2e
