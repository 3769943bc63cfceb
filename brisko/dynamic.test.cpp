// CGI start where the connection or the pipe sits on a standard descriptor:
// the program must still get the pipe on its standard input and the
// connection on its standard output. Each case runs feed_dynamic in a
// child process, whose standard descriptors the case may rearrange.
#include "brisko/brisko.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Copies its six bytes of input (the argument string "15&27" and its NUL)
// to its output: what arrives shows where each descriptor went.
constexpr char ECHO_PROGRAM[] = "#!/bin/sh\ndd bs=1 count=6 2>/dev/null\n";

enum placement { PLAIN, CONNECTION_ON_STDIN, CONNECTION_ON_STDOUT, PIPE_ON_STDIN };

// Runs feed_dynamic in a child with the connection placed as asked and
// returns what the client end received up to the end of the stream.
std::string run_cgi(const std::string &program, placement where)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        signal(SIGPIPE, SIG_IGN);
        int conn = sv[1];
        close(sv[0]);
        if (where == CONNECTION_ON_STDIN || where == CONNECTION_ON_STDOUT) {
            int target = where == CONNECTION_ON_STDIN ? STDIN_FILENO : STDOUT_FILENO;
            dup2(conn, target);
            close(conn);
            conn = target;
        } else if (where == PIPE_ON_STDIN) {
            close(STDIN_FILENO);
        }
        feed_dynamic(conn, program.c_str(), "15&27");
        _exit(0);
    }
    close(sv[1]);
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p = {sv[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            ADD_FAILURE() << "no end of stream within 10 s";
            break;
        }
        ssize_t n = read(sv[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(sv[0]);
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return got;
}

TEST(FeedDynamic, ProgramGetsPipeAndConnectionWhereverTheyStart)
{
    char tmpl[] = "/tmp/brisko-cgi.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string program = std::string(tmpl) + "/echo";
    int fd = open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    ssize_t written = -1;
    if (fd >= 0) {
        written = write(fd, ECHO_PROGRAM, sizeof(ECHO_PROGRAM) - 1);
        close(fd);
    }
    ASSERT_EQ(written, static_cast<ssize_t>(sizeof(ECHO_PROGRAM) - 1)) << program;

    const std::string want = std::string("HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\n") + "15&27" + '\0';
    struct row {
        const char *name;
        placement where;
    };
    const row rows[] = {
        {"connection on a descriptor of its own", PLAIN},
        {"connection on descriptor 0", CONNECTION_ON_STDIN},
        {"connection on descriptor 1", CONNECTION_ON_STDOUT},
        {"pipe's read end on descriptor 0", PIPE_ON_STDIN},
    };
    for (const row &r : rows)
        EXPECT_EQ(run_cgi(program, r.where), want) << r.name;

    // A program that cannot be started: the two header lines, then the end.
    EXPECT_EQ(run_cgi(std::string(tmpl) + "/missing", PLAIN), "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\n");

    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
