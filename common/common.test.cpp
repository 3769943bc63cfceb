// Robust I/O and socket set-up over socketpairs, pipes and loopback.
#include "common/common.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

TEST(RioReadlineb, LongLineComesInPieces)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string line(9999, 'x');
    line += '\n';
    ASSERT_EQ(write(sv[1], line.data(), line.size()), 10000);
    close(sv[1]);

    rio_t rio;
    rio_readinitb(&rio, sv[0]);
    char buf[MAXLINE];
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 8191);
    EXPECT_EQ(strlen(buf), 8191u);
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 1809);
    EXPECT_EQ(buf[1808], '\n');
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 0);
    close(sv[0]);
}
