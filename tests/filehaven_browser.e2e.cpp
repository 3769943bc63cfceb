// A real browser against filehaven: headless Chromium loads a page with an
// image, and both the page and the image must arrive. Skipped when Chromium
// is not installed.
#include "tests/helper/e2e.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using namespace e2e;

static std::string chromium_path()
{
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return {};
}

// A 2x1 GIF: the image's onload handler puts its decoded width in the title.
static const std::string GIF("GIF89a\x02\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                             "\x2c\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00\x3b",
                             35);

static const std::string PAGE =
    "<!DOCTYPE html>\n<html><head><title>waiting</title></head><body>\n"
    "<p>filehaven page</p>\n"
    "<img id=\"pic\" src=\"dot.gif\" onload=\"document.title='loaded ' + this.naturalWidth\""
    " onerror=\"document.title='image failed'\">\n"
    "</body></html>\n";

TEST(FilehavenBrowser, ChromiumLoadsPageAndImage)
{
    std::string chromium = chromium_path();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed";

    TempDir site;
    site.write("index.html", PAGE);
    site.write("dot.gif", GIF);
    TempDir profile;
    // Prediction and preconnect are turned off in the fresh profile (value 2
    // is "never"), so Chromium opens no speculative connections. Should a
    // build open one anyway, it only holds a worker until Chromium closes
    // it; the checks below count requests, not connections, and allow for
    // it.
    profile.write("Default/Preferences", R"({"net":{"network_prediction_options":2}})");

    int port = free_port();
    Proc server = start({bin("filehaven"), std::to_string(port), site.path});
    ASSERT_TRUE(wait_listening(server, port));

    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-features=NetworkPrediction,Prerender2,PreconnectToSearch",
                                     "--user-data-dir=" + profile.path,
                                     "--virtual-time-budget=10000",
                                     "--dump-dom"};
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/index.html");
    Result r = run(argv, {}, 120);

    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    // The title is set by the image's onload handler only once the image
    // arrived whole and decoded: the browser saw both files.
    EXPECT_NE(r.out.find("<title>loaded 2</title>"), std::string::npos) << r.out << "\n" << r.err;
    EXPECT_NE(r.out.find("<p>filehaven page</p>"), std::string::npos) << r.out;

    // And filehaven sent both, each to its end.
    std::string log = server.out();
    EXPECT_GE(count(log, "[INFO] SEND:index.html:"), 1) << log;
    EXPECT_GE(count(log, "[INFO] SEND:dot.gif:"), 1) << log;
    EXPECT_EQ(count(log, "[ERROR]"), 0) << log;
    EXPECT_TRUE(server.alive());
}
