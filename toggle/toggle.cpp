#include "toggle/toggle.h"

#include "common/common.h"
#include "common/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

void toggle_case(char *buf, size_t n)
{
    // Exactly the C locale's letters change, each by 0x20.
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            buf[i] = static_cast<char>(c ^ 0x20);
    }
}

// Sends the whole reply. A blocking send returns short only when a signal
// (the thread pool's pause signal, installed without restart) cuts it off; the
// rest then goes out too. A real failure is not reported: the exchange goes
// on with the next receive, which sees the broken connection.
static void send_reply(int conn_sock, const char *buf, size_t n)
{
    while (n > 0) {
        ssize_t sent = send(conn_sock, buf, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += sent;
        n -= static_cast<size_t>(sent);
    }
}

// Every message of a connection whose first bytes have arrived. Kept out of
// line, so that its buffer (every page of it touched by the stack probes as
// the frame is entered) is not part of the frame a connection waits in.
[[gnu::noinline]] static void answer_messages(int conn_sock, int hit)
{
    char buf[MAXLINE];
    int no = 0;

    for (;;) {
        ssize_t n = recv(conn_sock, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed receive (a reset connection) ends the exchange as end of
        // stream does.
        if (n <= 0)
            break;
        no++;
        log_printf("toggle服务器收到第%d个客户第%d个消息,长度为%d字节\n", hit, no, static_cast<int>(n));
        toggle_case(buf, static_cast<size_t>(n));
        send_reply(conn_sock, buf, static_cast<size_t>(n));
    }
}

void toggle(int conn_sock, int hit, toggle_form form)
{
    if (form == TOGGLE_ANNOUNCED)
        log_printf("第%d个客户通信开始\n", hit);
    // A client that has connected but sent nothing waits here, in a frame
    // without the message buffer. Should the wait fail, the receive waits
    // instead.
    rio_wait_readable(conn_sock, nullptr);
    answer_messages(conn_sock, hit);
    if (form == TOGGLE_ANNOUNCED)
        log_printf("第%d个客户通信结束\n", hit);
}

int toggle_port(int argc, char **argv)
{
    if (argc != 2) {
        err_printf("usage: %s <port>\n", argc > 0 ? argv[0] : "toggle");
        exit(1);
    }
    return atoi(argv[1]);
}

int toggle_listen(int port)
{
    int listen_sock = open_listen_sock(port);
    if (listen_sock < 0) {
        log_printf("端口号%d繁忙\n", port);
        exit(1);
    }
    return listen_sock;
}
