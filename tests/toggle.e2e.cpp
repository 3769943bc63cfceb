// End-to-end behaviour of the toggle servers over real loopback sockets.
#include "tests/helper/e2e.h"

#include <unistd.h>

#include <gtest/gtest.h>

using namespace e2e;

TEST(Flipiter, TogglesAndLogsOneClient)
{
    int port = free_port();
    Proc server = start({bin("flipiter"), std::to_string(port)});
    ASSERT_TRUE(wait_listening(server, port));

    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "Hello, World 123\n"));
    EXPECT_EQ(recv_exact(fd, 17), "hELLO, wORLD 123\n");
    close(fd);

    ASSERT_TRUE(server.wait_output("第1个客户通信结束\n"));
    EXPECT_EQ(server.out(), "server connected to localhost (127.0.0.1)\n"
                            "第1个客户通信开始\n"
                            "toggle服务器收到第1个客户第1个消息,长度为17字节\n"
                            "第1个客户通信结束\n");
}
