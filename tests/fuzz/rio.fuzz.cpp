// Fuzz target for the buffered reader: rio_readlineb and rio_readnb, mixed
// freely on one reader, over a byte stream that the descriptor hands out in
// read sizes, interruptions and failures chosen by the input.
//
// Input layout: byte 0 is the length c of the script that follows it (cut to
// what is there); the bytes after the script are the stream. The script is
// taken one byte at a time, by the descriptor for each read and by the driver
// for each call. Once it runs out, reads deliver whole buffers and calls are
// rio_readlineb with maxlen MAXLINE until end of stream.
//
// The descriptor is a real one (/dev/null) whose reads are redirected to
// __wrap_read by the linker (--wrap=read), so the library code runs as built.
#include "common/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

// The names are the ones ld --wrap gives.
extern "C" ssize_t __real_read(int fd, void *buf, size_t count);  // NOLINT(bugprone-reserved-identifier)

namespace {

// Script bytes read by the descriptor: 0 interrupts the read (EINTR, which
// the reader must hide), 1 fails it (ECONNRESET, which the reader must
// report), 2..127 deliver that many bytes, 128..255 deliver (b - 127) * 64.
constexpr uint8_t READ_EINTR = 0;
constexpr uint8_t READ_FAIL = 1;
constexpr uint8_t READ_WHOLE = 0xFF;
// Script bytes read by the driver: bit 0 picks rio_readnb (1) or
// rio_readlineb (0); the rest s gives the size, s below 64 as it is, else
// (s - 63) * 128, so 0xFE is rio_readlineb with maxlen 8192.
constexpr uint8_t CALL_DEFAULT = 0xFE;
constexpr uint8_t CANARY = 0xA5;
// The largest size a script byte can ask for.
constexpr size_t MAX_CALL_SIZE = size_t{64} * 128;

struct Feed {
    int fd = -1;
    const uint8_t *stream = nullptr;
    size_t len = 0;
    size_t delivered = 0;  // stream bytes handed to the reader so far
    const uint8_t *script = nullptr;
    size_t script_len = 0;
    size_t script_pos = 0;
    const rio_t *rp = nullptr;
    size_t reads = 0;
    bool failed = false;  // a read failed during the current call
};

Feed feed;

[[noreturn]] void fail(const char *what, size_t step)
{
    fprintf(stderr, "rio fuzz: %s (call %zu, stream %zu bytes, delivered %zu)\n", what, step, feed.len, feed.delivered);
    abort();
}

#define CHECK(cond, step)                                                                                              \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            fail("check failed: " #cond, step);                                                                        \
    } while (0)

bool script_left()
{
    return feed.script_pos < feed.script_len;
}

uint8_t script_next(uint8_t otherwise)
{
    return script_left() ? feed.script[feed.script_pos++] : otherwise;
}

size_t call_size(uint8_t op)
{
    size_t s = op >> 1;
    return s < 64 ? s : (s - 63) * 128;
}

// The caller's buffer of every call: filled with CANARY, and everything past
// the size of the call poisoned, so AddressSanitizer stops the reader at the
// first byte it writes beyond what it was given. dirty counts the leading
// bytes that the last call wrote.
alignas(8) uint8_t user[MAX_CALL_SIZE + 8];
uint8_t canaries[MAX_CALL_SIZE + 8];
size_t dirty = sizeof(user);

uint8_t *user_buffer(size_t size)
{
    memset(user, CANARY, dirty);
    dirty = 0;
    ASAN_POISON_MEMORY_REGION(user + size, sizeof(user) - size);
    return user;
}

void user_buffer_done(size_t written)
{
    ASAN_UNPOISON_MEMORY_REGION(user, sizeof(user));
    dirty = written;
}

bool untouched(const uint8_t *buf, size_t from, size_t to)
{
    return from >= to || memcmp(buf + from, canaries, to - from) == 0;
}

// Checks what the reader holds against what it was given: the unread bytes
// are exactly the stream bytes delivered but not yet handed out.
void check_reader(size_t pos, size_t step)
{
    const rio_t *rp = feed.rp;
    CHECK(rp->rio_fd == feed.fd, step);
    size_t cnt = rp->rio_cnt > 0 ? static_cast<size_t>(rp->rio_cnt) : 0;
    CHECK(rp->rio_bufptr >= rp->rio_buf, step);
    CHECK(rp->rio_bufptr + cnt <= rp->rio_buf + sizeof(rp->rio_buf), step);
    CHECK(cnt == feed.delivered - pos, step);
    CHECK(cnt == 0 || memcmp(rp->rio_bufptr, feed.stream + pos, cnt) == 0, step);
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count)  // NOLINT(bugprone-reserved-identifier)
{
    if (fd != feed.fd || feed.rp == nullptr)
        return __real_read(fd, buf, count);
    feed.reads++;
    // The reader only ever fills its own buffer.
    const char *b = static_cast<const char *>(buf);
    if (count == 0 || b < feed.rp->rio_buf || b + count > feed.rp->rio_buf + sizeof(feed.rp->rio_buf))
        fail("read outside the reader's buffer", 0);

    uint8_t s = script_next(READ_WHOLE);
    if (s == READ_EINTR) {
        errno = EINTR;
        return -1;
    }
    if (s == READ_FAIL) {
        feed.failed = true;
        errno = ECONNRESET;
        return -1;
    }
    size_t chunk = s < 0x80 ? s : static_cast<size_t>(s - 0x7F) * 64;
    if (chunk > count)
        chunk = count;
    if (chunk > feed.len - feed.delivered)
        chunk = feed.len - feed.delivered;
    if (chunk > 0)
        memcpy(buf, feed.stream + feed.delivered, chunk);
    feed.delivered += chunk;
    return static_cast<ssize_t>(chunk);
}

// One rio_readlineb call; returns the stream position after it.
static size_t check_readlineb(rio_t *rio, size_t pos, size_t maxlen, size_t step)
{
    uint8_t *buf = user_buffer(maxlen);
    size_t delivered_before = feed.delivered;
    size_t reads_before = feed.reads;
    feed.failed = false;
    errno = 0;
    ssize_t r = rio_readlineb(rio, buf, maxlen);
    user_buffer_done(maxlen);

    if (maxlen == 0) {
        CHECK(r == -1 && errno == EINVAL, step);
        CHECK(feed.reads == reads_before, step);
        return pos;
    }
    if (r < 0) {
        // Only a real failure surfaces; what came before it stays stored.
        CHECK(r == -1 && feed.failed && errno == ECONNRESET, step);
        size_t stored = feed.delivered - pos;
        CHECK(stored <= maxlen - 1, step);
        CHECK(memcmp(buf, feed.stream + pos, stored) == 0, step);
        CHECK(memchr(buf, '\n', stored) == nullptr, step);
        CHECK(untouched(buf, stored, maxlen), step);
        return pos + stored;
    }
    CHECK(!feed.failed, step);
    size_t n = static_cast<size_t>(r);
    if (n == 0) {
        if (maxlen == 1) {
            CHECK(buf[0] == 0, step);
            CHECK(feed.delivered == delivered_before, step);
            return pos;
        }
        // End of stream before any byte: the caller's buffer stays as it was.
        CHECK(pos == feed.len && feed.delivered == feed.len, step);
        CHECK(untouched(buf, 0, maxlen), step);
        return pos;
    }
    CHECK(n <= maxlen - 1, step);
    CHECK(pos + n <= feed.len, step);
    CHECK(memcmp(buf, feed.stream + pos, n) == 0, step);
    CHECK(buf[n] == 0, step);
    CHECK(untouched(buf, n + 1, maxlen), step);
    const void *nl = memchr(buf, '\n', n);
    if (nl != nullptr)
        CHECK(nl == buf + n - 1, step);
    else
        CHECK(n == maxlen - 1 || pos + n == feed.len, step);
    return pos + n;
}

// One rio_readnb call; returns the stream position after it.
static size_t check_readnb(rio_t *rio, size_t pos, size_t want, size_t step)
{
    uint8_t *buf = user_buffer(want);
    size_t reads_before = feed.reads;
    feed.failed = false;
    errno = 0;
    ssize_t r = rio_readnb(rio, buf, want);
    user_buffer_done(want);

    if (want == 0) {
        CHECK(r == 0 && feed.reads == reads_before, step);
        return pos;
    }
    if (r < 0) {
        CHECK(r == -1 && feed.failed && errno == ECONNRESET, step);
        size_t stored = feed.delivered - pos;
        CHECK(stored < want, step);
        CHECK(memcmp(buf, feed.stream + pos, stored) == 0, step);
        CHECK(untouched(buf, stored, want), step);
        return pos + stored;
    }
    CHECK(!feed.failed, step);
    size_t n = static_cast<size_t>(r);
    CHECK(n <= want && pos + n <= feed.len, step);
    CHECK(memcmp(buf, feed.stream + pos, n) == 0, step);
    CHECK(untouched(buf, n, want), step);
    // A short count only at end of stream.
    if (n < want)
        CHECK(pos + n == feed.len && feed.delivered == feed.len, step);
    return pos + n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memset(canaries, CANARY, sizeof(canaries));
    feed.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (feed.fd < 0) {
        perror("rio fuzz: /dev/null");
        abort();
    }
    // The harness is worthless if the library's reads bypass it.
    static const uint8_t probe[] = "ab\n";
    rio_t rio;
    rio_readinitb(&rio, feed.fd);
    feed.rp = &rio;
    feed.stream = probe;
    feed.len = 3;
    char line[8];
    ssize_t r = rio_readlineb(&rio, line, sizeof(line));
    if (r != 3 || feed.reads == 0) {
        fprintf(stderr, "rio fuzz: the reader's reads do not reach the harness (link with --wrap=read)\n");
        abort();
    }
    feed = Feed{feed.fd};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t nothing[1] = {0};
    int fd = feed.fd;
    feed = Feed{fd};
    feed.stream = nothing;
    if (size > 0) {
        size_t c = data[0] < size - 1 ? data[0] : size - 1;
        feed.script = data + 1;
        feed.script_len = c;
        feed.stream = data + 1 + c;
        feed.len = size - 1 - c;
    }

    rio_t rio;
    rio_readinitb(&rio, fd);
    feed.rp = &rio;

    // Every call takes a script byte or, once the script is spent, makes
    // progress or meets the end, so this bound is never reached by a
    // working reader.
    size_t bound = feed.script_len + feed.len + 3;
    size_t pos = 0;
    bool ended = false;
    for (size_t step = 0; !(ended && !script_left()); step++) {
        if (step > bound)
            fail("the reader makes no progress", step);
        uint8_t op = script_next(CALL_DEFAULT);
        size_t sz = call_size(op);
        size_t before = pos;
        if (op & 1)
            pos = check_readnb(&rio, pos, sz, step);
        else
            pos = check_readlineb(&rio, pos, sz, step);
        check_reader(pos, step);
        ended = pos == feed.len && pos == before && feed.delivered == feed.len && sz > 1 && !feed.failed;
    }
    // Everything handed out, in order, is the whole stream.
    CHECK(pos == feed.len, 0);
    // The end of stream is not sticky in the reader: a later call asks the
    // descriptor again and meets the end again.
    size_t reads_before = feed.reads;
    char last[4];
    CHECK(rio_readlineb(&rio, last, sizeof(last)) == 0 && feed.reads > reads_before, 0);

    feed.rp = nullptr;
    return 0;
}
