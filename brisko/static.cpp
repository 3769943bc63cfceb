// Static content: the MIME type table and the 200 response for a file, its
// body sent straight from a memory mapping.
#include "brisko/brisko.h"
#include "brisko/mapcache.h"

#include "common/server.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

const extension_t extensions[] = {
    {".gif", "image/gif"}, {".jpg", "image/jpg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},
    {".ico", "image/ico"}, {".zip", "image/zip"},  {".gz", "image/gz"},     {".tar", "image/tar"},
    {".htm", "text/html"}, {".html", "text/html"}, {nullptr, nullptr},
};

void get_filetype(const char *filename, char *filetype)
{
    const char *type = DEFAULT_FILETYPE;
    size_t name_len = strlen(filename);
    for (const extension_t *row = extensions; row->ext != nullptr; row++) {
        size_t ext_len = strlen(row->ext);
        if (ext_len <= name_len && memcmp(filename + name_len - ext_len, row->ext, ext_len) == 0) {
            type = row->filetype;
            break;
        }
    }
    strcpy(filetype, type);
}

// Set once at start-up, before any transaction runs; read by all of them.
static send_limits_t send_limits = {DEFAULT_SEND_TIMEOUT_MS, DEFAULT_SEND_MIN_RATE};

void brisko_set_send_timeout(long timeout_ms)
{
    send_limits.stall_ms = timeout_ms;
}

void brisko_set_send_min_rate(long bytes_per_second)
{
    send_limits.min_rate = bytes_per_second;
}

// Bodies from this size on go to the socket without a copy: below it, the
// pipe that takes their pages costs more calls than copying them does.
static constexpr off_t SPLICE_BODY_MIN = off_t{64} * 1024;

// Sends the 200 header for filename and size bytes from its mapping, in one
// gathering write unless the kernel takes less. 0, or -1 with errno when the
// answer did not go out whole.
static int send_mapped(int fd, const char *filename, off_t filesize, const void *srcp)
{
    char filetype[FILETYPE_SIZE];
    get_filetype(filename, filetype);
    char buf[MAXLINE];
    int n = snprintf(buf, sizeof(buf),
                     "HTTP/1.0 200 OK\r\n"
                     "Server: brisko Web Server\r\n"
                     "Content-length: %" PRId64 "\r\n"
                     "Content-type: %s\r\n\r\n",
                     static_cast<int64_t>(filesize), filetype);
    send_pace_t pace;
    send_pace_init(&pace, &send_limits);
    if (filesize >= SPLICE_BODY_MIN)
        return rio_send_mapped(fd, buf, static_cast<size_t>(n), srcp, static_cast<size_t>(filesize), &pace) < 0 ? -1
                                                                                                                : 0;
    iovec iov[2] = {{buf, static_cast<size_t>(n)}, {const_cast<void *>(srcp), static_cast<size_t>(filesize)}};
    return rio_sendvn(fd, iov, filesize > 0 ? 2 : 1, &pace) < 0 ? -1 : 0;
}

// Opens and maps filename (size bytes), refusing the request when that
// fails. Returns the mapping (null for an empty file) or MAP_FAILED. With
// st given, *same tells whether the file opened is still the one that st
// shows (the name may have been given to another file since).
static void *map_file(int fd, const char *filename, size_t size, const struct stat *st = nullptr, bool *same = nullptr)
{
    int srcfd = open(filename, O_RDONLY | O_CLOEXEC);
    if (srcfd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            refuse_not_found(fd, filename);
        else
            refuse_unreadable(fd, filename);
        return MAP_FAILED;
    }
    if (st != nullptr) {
        struct stat opened;
        *same = fstat(srcfd, &opened) == 0 && mapcache_same_status(&opened, st);
    }
    void *srcp = nullptr;
    if (size > 0) {
        srcp = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, srcfd, 0);
        if (srcp == MAP_FAILED) {
            close(srcfd);
            refuse_unreadable(fd, filename);
            return MAP_FAILED;
        }
    }
    close(srcfd);
    return srcp;
}

// send_mapped from the mapping srcp of this request alone, which it then
// removes.
static int send_unmapped_after(int fd, const char *filename, off_t filesize, void *srcp)
{
    int rc = send_mapped(fd, filename, filesize, srcp);
    if (filesize > 0) {
        int saved = errno;
        munmap(srcp, static_cast<size_t>(filesize));
        errno = saved;
    }
    return rc;
}

int feed_static(int fd, const char *filename, off_t filesize)
{
    // The file is opened and mapped before anything is sent, so a file that
    // vanished or cannot be read since the status query is refused instead
    // of being announced with a 200 and then missing.
    void *srcp = map_file(fd, filename, static_cast<size_t>(filesize));
    if (srcp == MAP_FAILED)
        return 0;
    return send_unmapped_after(fd, filename, filesize, srcp);
}

// The mapping of a file outlives its request in the cache of kept
// mappings (brisko/mapcache.h). Keeping it saves the open, mmap, close and
// munmap calls and, above all, the page faults through which a new
// mapping's every page is entered, most of the cost of a large answer;
// and unmapping in a process of many threads makes every CPU that runs one
// of them flush its TLB.
int feed_static_file(int fd, const char *filename, const struct stat *st)
{
    mapcache_ref ref = mapcache_lookup(st, filename);
    if (ref.addr == nullptr && ref.slot < 0)
        return feed_static(fd, filename, st->st_size);
    if (ref.addr == nullptr) {
        size_t size = static_cast<size_t>(st->st_size);
        bool same = false;
        void *srcp = map_file(fd, filename, size, st, &same);
        if (srcp == MAP_FAILED) {
            mapcache_cancel(ref.slot);
            return 0;
        }
        if (!same) {
            // Opened after a change that the status missed: answered from
            // this mapping alone, never kept under the status of another file.
            mapcache_cancel(ref.slot);
            return send_unmapped_after(fd, filename, st->st_size, srcp);
        }
        mapcache_fill(ref.slot, srcp);
        ref.addr = srcp;
    }
    int rc = send_mapped(fd, filename, st->st_size, ref.addr);
    int saved = errno;
    mapcache_release(ref.slot);
    errno = saved;
    return rc;
}
