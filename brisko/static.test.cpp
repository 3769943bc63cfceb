// Static content: the MIME table and the 200 response written from a
// mapping, with its fallbacks when the file cannot be opened or mapped.
#include "brisko/brisko.h"
#include "brisko/mapcache.h"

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
#include <fstream>
#include <map>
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

// The whole answer feed_static_file gives for name, read through a stream
// socket while it is sent (a large answer fills no single record).
std::string answer_of(const std::string &name)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread server([&] {
        send_kept(fds[1], name, 0);
        close(fds[1]);
    });
    std::string got;
    std::string buf(1 << 16, '\0');
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0)
        got.append(buf.data(), static_cast<size_t>(n));
    close(fds[0]);
    server.join();
    return got;
}

// Bytes of this process's mappings of the files below dir, by file name
// (a deleted file's name ends in " (deleted)").
std::map<std::string, size_t> mapped_below(const std::string &dir)
{
    std::map<std::string, size_t> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t at = line.find(dir + "/");
        if (at == std::string::npos)
            continue;
        unsigned long lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2)
            out[line.substr(at + dir.size() + 1)] += hi - lo;
    }
    return out;
}

size_t total_of(const std::map<std::string, size_t> &m)
{
    size_t sum = 0;
    for (const auto &[name, bytes] : m)
        sum += bytes;
    return sum;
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
// anew, replaced by another of the same size, shortened, grown or emptied
// is answered whole with what it holds now, small and large files alike,
// and the mapping of a file that was replaced or changed does not stay.
TEST(FeedStaticFile, KeptMappingFollowsTheFile)
{
    struct change {
        const char *what;
        size_t size;  // of the file afterwards, in multiples of the base size
        char fill;
        bool rename_over;
    };
    const change changes[] = {
        {"served again unchanged", 4, 'a', false},
        {"written anew, same size", 4, 'b', false},
        {"replaced, same size", 4, 'c', true},
        {"truncated", 1, 'd', false},
        {"grown", 6, 'e', false},
        {"replaced by a larger file", 8, 'f', true},
        {"emptied", 0, 'g', false},
        {"filled again", 4, 'h', false},
    };
    for (size_t base : {size_t{250}, size_t{768} << 10}) {
        temp_dir dir;
        std::string name = dir.write("page.html", std::string(4 * base, 'a'));
        ASSERT_EQ(answer_of(name), header_for(4 * base, "text/html") + std::string(4 * base, 'a'));
        for (const change &c : changes) {
            // A change within the file system's time stamp granularity
            // keeps the times; a later one is seen by them as well.
            timespec pause = {0, 20L * 1000 * 1000};
            nanosleep(&pause, nullptr);
            std::string body(c.size * base, c.fill);
            if (c.rename_over) {
                std::string other = dir.write("other.html", body);
                ASSERT_EQ(rename(other.c_str(), name.c_str()), 0);
            } else {
                dir.write("page.html", body);
            }
            for (int twice = 0; twice < 2; twice++) {
                std::string got = answer_of(name);
                EXPECT_TRUE(got == header_for(body.size(), "text/html") + body)
                    << base << "-byte base, " << c.what << ", request " << twice + 1 << ": " << got.size()
                    << " bytes, starting '" << got.substr(0, 80) << "'";
            }
            // Only the file as it is now stays mapped (nothing of an empty one).
            std::map<std::string, size_t> mapped = mapped_below(dir.path);
            size_t want = (body.size() + 4095) / 4096 * 4096;
            EXPECT_EQ(mapped.size(), want > 0 ? 1u : 0u) << base << "-byte base, " << c.what;
            EXPECT_EQ(mapped["page.html"], want) << base << "-byte base, " << c.what;
        }
    }
    // A small answer still goes out in one write.
    temp_dir dir;
    std::string name = dir.write("small.html", std::string(1000, 's'));
    for (int i = 0; i < 2; i++) {
        std::vector<std::string> got = records_of(send_kept, name, 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], header_for(1000, "text/html") + std::string(1000, 's'));
    }
}

namespace {

// Files of an eighth of the budget each, more of them than it holds.
struct large_files {
    static constexpr size_t SIZE = MAPCACHE_BUDGET / 8;
    static constexpr int COUNT = 12;
    temp_dir dir;
    std::vector<std::string> names;
    large_files()
    {
        for (int i = 0; i < COUNT; i++)
            names.push_back(dir.write("f" + std::to_string(i) + ".tar", body(i)));
    }
    static std::string body(int i)
    {
        std::string b(SIZE, static_cast<char>('A' + i));
        b.replace(0, 4, "head");
        b.replace(SIZE - 4, 4, "tail");
        return b;
    }
    bool answered_whole(int i) const
    {
        return answer_of(names[static_cast<size_t>(i)]) == header_for(SIZE, "image/tar") + body(i);
    }
    std::string kept() const
    {
        std::string out;
        for (const auto &[name, bytes] : mapped_below(dir.path))
            out += name + (bytes == SIZE ? " " : "(part) ");
        return out;
    }
};

}  // namespace

// More large files than the budget holds, one request after another: the
// kept mappings never exceed it, the least recently used goes first, and
// a file used again stays.
TEST(FeedStaticFile, BudgetHoldsTheLeastRecentlyUsedGoesFirst)
{
    large_files files;
    for (int i = 0; i < large_files::COUNT; i++) {
        ASSERT_TRUE(files.answered_whole(i)) << "file " << i;
        EXPECT_LE(total_of(mapped_below(files.dir.path)), MAPCACHE_BUDGET) << "after file " << i;
        EXPECT_LE(mapcache_bytes(), MAPCACHE_BUDGET) << "after file " << i;
    }
    EXPECT_EQ(files.kept(), "f10.tar f11.tar f4.tar f5.tar f6.tar f7.tar f8.tar f9.tar ");
    // f4 used again becomes the most recent, so f5 makes room for f0.
    ASSERT_TRUE(files.answered_whole(4));
    ASSERT_TRUE(files.answered_whole(0));
    EXPECT_EQ(files.kept(), "f0.tar f10.tar f11.tar f4.tar f6.tar f7.tar f8.tar f9.tar ");
    EXPECT_LE(mapcache_bytes(), MAPCACHE_BUDGET);
}

// A request that sends from a kept mapping keeps it while every other
// entry is replaced around it; with all the room in use, the answers that
// find none are still given whole, from mappings of their own.
TEST(FeedStaticFile, NoMappingUnmappedWhileARequestSendsFromIt)
{
    signal(SIGPIPE, SIG_IGN);
    large_files files;
    ASSERT_TRUE(files.answered_whole(0));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::atomic<bool> sent{false};
    std::thread held([&] {
        send_kept(fds[1], files.names[0], 0);
        sent = true;
        close(fds[1]);
    });
    // The held request has filled the socket and waits for room.
    pollfd pfd = {fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    for (int round = 0; round < 2; round++) {
        for (int i = 1; i < large_files::COUNT; i++) {
            ASSERT_TRUE(files.answered_whole(i)) << "file " << i;
            std::map<std::string, size_t> mapped = mapped_below(files.dir.path);
            EXPECT_EQ(mapped["f0.tar"], large_files::SIZE) << "the held mapping, after file " << i;
            EXPECT_LE(mapcache_bytes(), MAPCACHE_BUDGET);
        }
    }
    EXPECT_FALSE(sent);
    std::string got;
    std::string buf(1 << 16, '\0');
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0)
        got.append(buf.data(), static_cast<size_t>(n));
    close(fds[0]);
    held.join();
    EXPECT_TRUE(got == header_for(large_files::SIZE, "image/tar") + large_files::body(0)) << got.size() << " bytes";
}

// Small and large files, together more than the budget holds, from many
// threads at once: every answer is its own file's, whole, and the budget
// holds throughout.
TEST(FeedStaticFile, ManyFilesFromManyThreads)
{
    temp_dir dir;
    std::vector<std::string> names, bodies;
    for (int i = 0; i < 80; i++) {
        size_t size = i % 8 == 0 ? MAPCACHE_BUDGET / 6 + static_cast<size_t>(i) : 100 + static_cast<size_t>(i) * 37;
        bodies.push_back(std::string(size, static_cast<char>('A' + i % 26)));
        names.push_back(dir.write("f" + std::to_string(i) + ".gif", bodies.back()));
    }
    std::vector<std::thread> threads;
    threads.reserve(8);
    std::atomic<int> wrong{0};
    std::atomic<size_t> most{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; round++) {
                size_t i = static_cast<size_t>((t * 11 + round * 3) % 80);
                if (answer_of(names[i]) != header_for(bodies[i].size(), "image/gif") + bodies[i])
                    wrong++;
                size_t now = mapcache_bytes();
                for (size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
                }
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(most.load(), MAPCACHE_BUDGET);
}
