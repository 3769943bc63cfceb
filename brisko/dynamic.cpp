// CGI content: runs a program whose standard output is the client's
// connection and whose standard input carries the argument string.
#include "brisko/brisko.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Puts src on descriptor number dst without close-on-exec. dup2 onto itself
// would keep the flag, so that case clears it instead.
static int move_onto(int src, int dst)
{
    if (src == dst)
        return fcntl(dst, F_SETFD, 0);
    return dup2(src, dst);
}

// The child between fork and execve: only async-signal-safe calls, since in
// briskothread other threads may have held locks at the fork. The server's
// descriptors are close-on-exec, so the program gets the pipe, the
// connection, standard error and what the server itself inherited.
[[noreturn]] static void start_cgi_program(int conn, const int pfd[2], const char *filename,
                                           const struct sigaction *default_action, const sigset_t *mask)
{
    close(pfd[1]);
    // The connection must not sit where the pipe is about to go.
    if (conn == STDIN_FILENO)
        conn = fcntl(conn, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (conn < 0 || move_onto(pfd[0], STDIN_FILENO) < 0 || move_onto(conn, STDOUT_FILENO) < 0)
        _exit(127);
    // The server's Ctrl+C handler must not speak for this process; execve
    // resets it anyway, this covers a SIGINT that is pending until then.
    sigaction(SIGINT, default_action, nullptr);
    sigprocmask(SIG_SETMASK, mask, nullptr);
    char *emptylist[] = {nullptr};
    execve(filename, emptylist, environ);
    _exit(127);
}

void feed_dynamic(int fd, const char *filename, const char *cgiargs)
{
    static constexpr char STATUS_LINE[] = "HTTP/1.0 200 OK\r\n";
    static constexpr char SERVER_LINE[] = "Server: brisko Web Server\r\n";
    rio_writen(fd, STATUS_LINE, sizeof(STATUS_LINE) - 1);
    rio_writen(fd, SERVER_LINE, sizeof(SERVER_LINE) - 1);

    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) < 0)
        return;

    struct sigaction default_action;
    memset(&default_action, 0, sizeof(default_action));
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);

    // SIGINT is held from fork until the child has dropped the server's
    // handler, so the stop message is never printed by a CGI child.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    pid_t pid = fork();
    if (pid == 0)
        start_cgi_program(fd, pfd, filename, &default_action, &saved);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return;
    }
    close(pfd[0]);

    // One plain write: the string and its NUL fit the pipe's buffer. A
    // program that has already ended makes it fail quietly (SIGPIPE is
    // ignored).
    size_t len = strlen(cgiargs) + 1;
    while (write(pfd[1], cgiargs, len) < 0 && errno == EINTR) {
    }

    // Only this transaction's own program. In briskofork the SIGCHLD handler
    // may reap it first; waitpid then fails with ECHILD, also only after the
    // program has ended.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(pfd[1]);
}
