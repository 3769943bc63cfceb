// A real browser against a brisko server: headless Chromium loads the sample
// site's index.html and the image on it must load, and shows an error page's
// Chinese text as written.
#include "tests/helper/e2e.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace e2e;

namespace {

const char *find_chromium()
{
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

// Loads url in headless Chromium and returns the document as the browser
// built it (--dump-dom), after the page's scripts ran.
Result load_in_chromium(const char *chromium, const std::string &url)
{
    TempDir profile;
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path,
                                     "--virtual-time-budget=10000",
                                     "--dump-dom"};
    // Chromium refuses to run its sandbox as root.
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.push_back(url);
    StartOptions env;
    env.env = {"HOME=" + profile.path};
    return run(argv, env, 120);
}

// briskothread serving the sample site, and the browser that loads from it.
// briskothread, not the iterative brisko: Chromium may open a speculative
// connection that sends nothing, and the iterative server would wait on it
// while the real requests queue behind it.
class BriskoBrowser : public testing::Test {
  protected:
    void SetUp() override
    {
        chromium = find_chromium();
        if (chromium == nullptr)
            GTEST_SKIP() << "chromium is not installed";
        port = free_port();
        StartOptions opts;
        opts.cwd = BRISKO_SITE_DIR;
        server = start({bin("briskothread"), std::to_string(port)}, opts);
        ASSERT_TRUE(wait_listening(server, port));
    }

    Result load(const std::string &path)
    {
        return load_in_chromium(chromium, "http://127.0.0.1:" + std::to_string(port) + path);
    }

    const char *chromium = nullptr;
    int port = 0;
    Proc server;
};

}  // namespace

TEST_F(BriskoBrowser, ChromiumLoadsIndexAndItsImage)
{
    // Headless Chromium may write the document out before the image's
    // onload has run, under a busy machine: the page then still reads
    // "image pending". A server that never sends the image leaves it
    // pending every time.
    Result r;
    for (int attempt = 0; attempt < 3; attempt++) {
        r = load("/index.html");
        if (r.out.find("image pending") == std::string::npos)
            break;
    }
    ASSERT_EQ(exit_code(r.status), 0) << r.err;

    // The page's own onload handler writes the decoded size of the image into
    // the document, so this line proves the image arrived whole.
    EXPECT_NE(r.out.find("<p id=\"logo-state\">image loaded: 64x64</p>"), std::string::npos) << r.out;

    // And the server saw the browser ask for both, and answers the image
    // with a 200 and the file's bytes.
    std::string log = server.out();
    EXPECT_NE(log.find(":GET /index.html HTTP/1.1\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":GET /brisko.png HTTP/1.1\r\n"), std::string::npos) << log;
    std::ifstream png_file(std::string(BRISKO_SITE_DIR) + "/brisko.png", std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(png_file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(e2e::exchange(port, "GET /brisko.png HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: " + std::to_string(png.size()) +
                  "\r\nContent-type: image/png\r\n\r\n" + png);
    EXPECT_TRUE(server.alive());
}

// An error page is UTF-8 Chinese with no meta tag of its own: the browser
// shows it as written only because the header names the charset.
TEST_F(BriskoBrowser, ChromiumShowsAnErrorPageAsWritten)
{
    Result r = load("/nosuch.html");
    ASSERT_EQ(exit_code(r.status), 0) << r.err;
    for (const char *shown : {"<title>错误请求</title>", "<h1>404 未找到</h1>",
                              "<p>服务器无法找到该文件: ./nosuch.html</p>", "<em>brisko Web服务器</em>"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << "missing " << shown << " in\n" << r.out;
    EXPECT_TRUE(server.alive());
}
