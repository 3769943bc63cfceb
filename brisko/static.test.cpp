// Static content: the MIME table and the 200 response written from a
// mapping, with its fallbacks when the file cannot be opened or mapped.
#include "brisko/brisko.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/brisko-static.XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        path = tmpl;
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        EXPECT_FALSE(ec) << path << ": " << ec.message();
    }
    std::string write(const std::string &name, const std::string &bytes) const
    {
        std::string full = path + "/" + name;
        int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        return full;
    }
};

// Each write on a SOCK_SEQPACKET socket arrives as a record of its own.
std::vector<std::string> records_of(void (*send)(int fd, const std::string &name, off_t size), const std::string &name,
                                    off_t size)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    int sndbuf = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    send(fds[1], name, size);
    close(fds[1]);
    std::vector<std::string> got;
    std::string buf(1 << 20, '\0');
    ssize_t n;
    while ((n = recv(fds[0], buf.data(), buf.size(), 0)) > 0)
        got.emplace_back(buf.data(), static_cast<size_t>(n));
    close(fds[0]);
    return got;
}

void send_static(int fd, const std::string &name, off_t size)
{
    feed_static(fd, name.c_str(), size);
}

// feed_static_file as a request calls it: with the status just taken.
void send_kept(int fd, const std::string &name, off_t)
{
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    feed_static_file(fd, name.c_str(), &st);
}

std::string header_for(size_t size, const char *type)
{
    return "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: " + std::to_string(size) +
           "\r\nContent-type: " + type + "\r\n\r\n";
}

std::string type_of(const char *name)
{
    char filetype[FILETYPE_SIZE];
    get_filetype(name, filetype);
    return filetype;
}

}  // namespace

TEST(Extensions, TableInOrderWithEndRow)
{
    const char *want[][2] = {{".gif", "image/gif"}, {".jpg", "image/jpg"}, {".jpeg", "image/jpeg"},
                             {".png", "image/png"}, {".ico", "image/ico"}, {".zip", "image/zip"},
                             {".gz", "image/gz"},   {".tar", "image/tar"}, {".htm", "text/html"},
                             {".html", "text/html"}};
    for (size_t i = 0; i < std::size(want); i++) {
        ASSERT_NE(extensions[i].ext, nullptr) << "row " << i + 1;
        EXPECT_STREQ(extensions[i].ext, want[i][0]) << "row " << i + 1;
        EXPECT_STREQ(extensions[i].filetype, want[i][1]) << "row " << i + 1;
    }
    EXPECT_EQ(extensions[std::size(want)].ext, nullptr);
    EXPECT_EQ(extensions[std::size(want)].filetype, nullptr);
}

TEST(GetFiletype, EndingsWithLetterCase)
{
    const char *rows[][2] = {
        {"./a.html", "text/html"},    {"./a.htm", "text/html"},    {"./a.jpeg", "image/jpeg"},
        {"./a.jpg", "image/jpg"},     {"./a.gif", "image/gif"},    {"./a.png", "image/png"},
        {"./a.ico", "image/ico"},     {"./a.zip", "image/zip"},    {"./a.tar", "image/tar"},
        {"./a.tar.gz", "image/gz"},   {"./a.gz.bak", "text/html"}, {"./a.JPG", "text/html"},
        {"./a.HTML", "text/html"},    {"./a.txt", "text/html"},    {"./a.css", "text/html"},
        {"README", "text/html"},      {"./index", "text/html"},    {"gz", "text/html"},
        {".gz", "image/gz"},          {"", "text/html"},           {"./a.html?x=1", "text/html"},
        {"./a.png?x=1", "text/html"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(type_of(r[0]), r[1]) << "file name '" << r[0] << "'";
}

TEST(FeedStatic, HeaderAndBodyInOneWrite)
{
    temp_dir dir;
    std::string png(512, '\0');
    for (size_t i = 0; i < png.size(); i++)
        png[i] = static_cast<char>(i * 7);
    std::string name = dir.write("logo.png", png);
    std::vector<std::string> got = records_of(send_static, name, 512);
    ASSERT_EQ(got.size(), 1u);
    std::string head = "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: 512\r\n"
                       "Content-type: image/png\r\n\r\n";
    EXPECT_EQ(head.size(), 92u);
    EXPECT_EQ(got[0], head + png);
}

TEST(FeedStatic, EmptyFileHasNoBody)
{
    temp_dir dir;
    std::string name = dir.write("empty.html", "");
    std::vector<std::string> got = records_of(send_static, name, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: 0\r\n"
                      "Content-type: text/html\r\n\r\n");
}

TEST(FeedStatic, VanishedOrUnmappableFileIsRefused)
{
    temp_dir dir;
    std::string gone = dir.path + "/gone.html";
    std::vector<std::string> got = records_of(send_static, gone, 100);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "HTTP/1.0 404 未找到\r\n");
    EXPECT_NE(got[3].find("服务器无法找到该文件: " + gone), std::string::npos);

    // A directory opens read-only but cannot be mapped.
    got = records_of(send_static, dir.path, 4096);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "HTTP/1.0 403 禁止访问\r\n");
    EXPECT_NE(got[3].find("服务器无权读取该文件: " + dir.path), std::string::npos);
}

TEST(FeedStatic, FileOfTwoGibibytesAndMoreKeepsItsTrueSize)
{
    signal(SIGPIPE, SIG_IGN);
    temp_dir dir;
    std::string name = dir.path + "/big.tar";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const off_t size = (off_t{1} << 31) + 3;
    if (ftruncate(fd, size) < 0 || pwrite(fd, "end", 3, size - 3) != 3) {
        close(fd);
        GTEST_SKIP() << "no room for a sparse 2 GiB file here";
    }
    close(fd);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread server([&] {
        feed_static(fds[1], name.c_str(), size);
        close(fds[1]);
    });
    std::string want = "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: 2147483651\r\n"
                       "Content-type: image/tar\r\n\r\n";
    std::string head(want.size(), '\0');
    size_t got = 0;
    while (got < head.size()) {
        ssize_t n = read(fds[0], head.data() + got, head.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(head, want);
    // Leaving early makes the rest of the body fail quietly.
    close(fds[0]);
    server.join();
}

// A kept mapping answers only for the same, unchanged file: a file written
// anew, replaced by another of the same size, or truncated, is answered with
// what it holds now, in the same one write as feed_static.
TEST(FeedStaticFile, KeptMappingFollowsTheFile)
{
    temp_dir dir;
    std::string name = dir.write("page.html", std::string(1000, 'a'));
    for (int i = 0; i < 2; i++) {
        std::vector<std::string> got = records_of(send_kept, name, 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], header_for(1000, "text/html") + std::string(1000, 'a'));
    }

    // Written anew with other bytes of the same length.
    timespec pause = {0, 20L * 1000 * 1000};
    nanosleep(&pause, nullptr);
    dir.write("page.html", std::string(1000, 'b'));
    std::vector<std::string> got = records_of(send_kept, name, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], header_for(1000, "text/html") + std::string(1000, 'b'));

    // Replaced by another file of the same size.
    std::string other = dir.write("other.html", std::string(1000, 'c'));
    ASSERT_EQ(rename(other.c_str(), name.c_str()), 0);
    got = records_of(send_kept, name, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], header_for(1000, "text/html") + std::string(1000, 'c'));

    // Shortened.
    dir.write("page.html", "short");
    got = records_of(send_kept, name, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], header_for(5, "text/html") + "short");

    // Emptied: only the header, as feed_static sends it.
    dir.write("page.html", "");
    got = records_of(send_kept, name, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], header_for(0, "text/html"));
}

// More files than there are kept mappings, from many threads at once: every
// answer is its own file's, whole.
TEST(FeedStaticFile, ManyFilesFromManyThreads)
{
    temp_dir dir;
    std::vector<std::string> names, bodies;
    for (int i = 0; i < 40; i++) {
        bodies.push_back(std::string(100 + i * 37, static_cast<char>('A' + i % 26)));
        names.push_back(dir.write("f" + std::to_string(i) + ".gif", bodies.back()));
    }
    std::vector<std::thread> threads;
    threads.reserve(8);
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; round++) {
                size_t i = static_cast<size_t>((t * 7 + round) % 40);
                std::vector<std::string> got = records_of(send_kept, names[i], 0);
                if (got.size() != 1 || got[0] != header_for(bodies[i].size(), "image/gif") + bodies[i])
                    wrong++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
}
