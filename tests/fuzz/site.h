// Shared pieces of the web-server fuzz targets: a served directory made at
// start-up, a guard that stops the run when code under test opens a file
// outside it, and socketpair plumbing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One file of a served directory: path relative to the top, bytes, mode.
struct site_file {
    const char *path;
    std::string bytes;
    unsigned mode;
};

// Makes a fresh directory under the system's temporary directory holding
// top/ with files, and beside it (outside top) the files of outside. Makes
// top the current directory (the servers serve their current directory).
// Returns the real path of top; aborts on failure.
std::string make_site(const std::vector<site_file> &files, const std::vector<site_file> &outside);

// While armed, every file that statically linked code opens (open, open64,
// openat, fopen; ld --wrap) must lie below top: anything else aborts the run
// with the offending path. The check follows what was opened, through
// symbolic links, by reading /proc/self/fd.
void open_guard_arm(const std::string &top);
void open_guard_disarm();

// A connected AF_UNIX stream pair with room for a whole request and a whole
// answer; aborts on failure.
void stream_pair(int fds[2]);

// Sends all of data on fd (blocking); aborts on failure.
void send_exactly(int fd, const uint8_t *data, size_t size);

// Reads fd until end of stream.
std::string read_to_end(int fd);

// Reports on standard error that target's answer broke a rule (what), with
// the first 2000 bytes of the answer, and aborts so the fuzzer keeps the
// input.
[[noreturn]] void fuzz_fail(const char *target, const char *what, const std::string &answer);

// Sends standard output to /dev/null: the servers log every step there.
void silence_stdout();
