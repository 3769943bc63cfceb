// CGI content: runs a program whose standard output is the client's
// connection and whose standard input carries the argument string.
#include "brisko/brisko.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Starts filename as the CGI program with the pipe's read end as its
// standard input and the connection as its standard output, without copying
// the server: the child shares the server's memory until the program
// replaces it, and the C library's child does nothing but the descriptor
// moves and the signal settings below before it. The server's descriptors
// are close-on-exec, so the program gets the pipe's read end, the
// connection, standard error and what the server itself inherited. Returns
// the child's pid, or -1 when no program runs; a child whose program could
// not be started has then been reaped already.
static pid_t start_cgi_program(int conn, int pipe_in, const char *filename)
{
    // The connection must not sit where the pipe is about to go; a moved
    // copy is close-on-exec, so only the program's standard output stays.
    int moved = -1;
    if (conn == STDIN_FILENO) {
        moved = fcntl(conn, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return -1;
        conn = moved;
    }
    // A move onto the descriptor's own number clears its close-on-exec flag.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, conn, STDOUT_FILENO);

    // The server's Ctrl+C handler must not speak for the program: SIGINT has
    // its default action from the child's start, and the program gets the
    // calling thread's signal mask. An ignored SIGPIPE stays ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char *emptylist[] = {nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, filename, &actions, &attr, emptylist, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (moved >= 0)
        close(moved);
    return err == 0 ? pid : -1;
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

    pid_t pid = start_cgi_program(fd, pfd[0], filename);
    // No program runs: the client gets the two header lines and then the
    // end of the connection.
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
