// Static content: the MIME type table and the 200 response for a file, its
// body sent straight from a memory mapping.
#include "brisko/brisko.h"

#include "common/server.h"

#include <fcntl.h>
#include <pthread.h>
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
    iovec iov[2] = {{buf, static_cast<size_t>(n)}, {const_cast<void *>(srcp), static_cast<size_t>(filesize)}};
    send_pace_t pace;
    send_pace_init(&pace, &send_limits);
    return rio_sendvn(fd, iov, filesize > 0 ? 2 : 1, &pace) < 0 ? -1 : 0;
}

// Opens and maps filename (size bytes), refusing the request when that
// fails. Returns the mapping (null for an empty file) or MAP_FAILED.
static void *map_file(int fd, const char *filename, size_t size)
{
    int srcfd = open(filename, O_RDONLY | O_CLOEXEC);
    if (srcfd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            refuse_not_found(fd, filename);
        else
            refuse_unreadable(fd, filename);
        return MAP_FAILED;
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

int feed_static(int fd, const char *filename, off_t filesize)
{
    // The file is opened and mapped before anything is sent, so a file that
    // vanished or cannot be read since the status query is refused instead
    // of being announced with a 200 and then missing.
    size_t size = static_cast<size_t>(filesize);
    void *srcp = map_file(fd, filename, size);
    if (srcp == MAP_FAILED)
        return 0;
    int rc = send_mapped(fd, filename, filesize, srcp);
    if (size > 0) {
        int saved = errno;
        munmap(srcp, size);
        errno = saved;
    }
    return rc;
}

// Mappings of small files kept from one request to the next. Unmapping in a
// process of many threads makes every CPU that runs one of them flush its
// TLB, which costs more than the rest of a request; a kept mapping also
// saves the open, mmap, close and munmap calls. An entry serves a request
// only when the status that the request has just taken of the name shows
// the same file unchanged: same device and inode (not replaced), same size,
// modification and status-change times (not written, truncated, or given
// other permissions). Untouched pages of a private mapping show the file's
// current contents in any case.
namespace {

struct kept_mapping {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    void *addr;     // null: the slot is free
    int users;      // requests sending from it now; only an unused one is replaced
    unsigned last;  // use stamp, for replacing the least recently used
};

}  // namespace

static constexpr int KEPT_MAPPINGS = 32;
static constexpr off_t KEPT_FILE_MAX = off_t{256} * 1024;

// Guards kept and use_clock. Held only to look up, count and swap entries,
// never across a system call.
static pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
static kept_mapping kept[KEPT_MAPPINGS];
static unsigned use_clock;

static bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static bool same_file(const kept_mapping &k, const struct stat *st)
{
    return k.addr != nullptr && k.dev == st->st_dev && k.ino == st->st_ino && k.size == st->st_size &&
           same_time(k.mtime, st->st_mtim) && same_time(k.ctime, st->st_ctim);
}

// The kept entry for this file with its user count raised, or null.
static kept_mapping *take_kept(const struct stat *st)
{
    kept_mapping *found = nullptr;
    pthread_mutex_lock(&kept_lock);
    for (kept_mapping &k : kept) {
        if (same_file(k, st)) {
            k.users++;
            k.last = ++use_clock;
            found = &k;
            break;
        }
    }
    pthread_mutex_unlock(&kept_lock);
    return found;
}

static void drop_kept(kept_mapping *k)
{
    pthread_mutex_lock(&kept_lock);
    k->users--;
    pthread_mutex_unlock(&kept_lock);
}

// Keeps the new mapping srcp of the file st in a free or unused slot, with
// this request as its user, and returns the slot; null when every slot is in
// use. *old_addr and *old_size receive a replaced mapping for the caller to
// unmap outside the lock.
static kept_mapping *keep(const struct stat *st, void *srcp, void **old_addr, size_t *old_size)
{
    *old_addr = nullptr;
    kept_mapping *slot = nullptr;
    pthread_mutex_lock(&kept_lock);
    for (kept_mapping &k : kept) {
        if (k.users != 0)
            continue;
        if (k.addr == nullptr) {
            slot = &k;
            break;
        }
        if (slot == nullptr || k.last < slot->last)
            slot = &k;
    }
    if (slot != nullptr) {
        *old_addr = slot->addr;
        *old_size = static_cast<size_t>(slot->size);
        slot->dev = st->st_dev;
        slot->ino = st->st_ino;
        slot->size = st->st_size;
        slot->mtime = st->st_mtim;
        slot->ctime = st->st_ctim;
        slot->addr = srcp;
        slot->users = 1;
        slot->last = ++use_clock;
    }
    pthread_mutex_unlock(&kept_lock);
    return slot;
}

int feed_static_file(int fd, const char *filename, const struct stat *st)
{
    if (st->st_size <= 0 || st->st_size > KEPT_FILE_MAX)
        return feed_static(fd, filename, st->st_size);
    kept_mapping *k = take_kept(st);
    if (k == nullptr) {
        size_t size = static_cast<size_t>(st->st_size);
        void *srcp = map_file(fd, filename, size);
        if (srcp == MAP_FAILED)
            return 0;
        void *old_addr;
        size_t old_size;
        k = keep(st, srcp, &old_addr, &old_size);
        if (old_addr != nullptr)
            munmap(old_addr, old_size);
        if (k == nullptr) {
            int rc = send_mapped(fd, filename, st->st_size, srcp);
            int saved = errno;
            munmap(srcp, size);
            errno = saved;
            return rc;
        }
    }
    int rc = send_mapped(fd, filename, st->st_size, k->addr);
    int saved = errno;
    drop_kept(k);
    errno = saved;
    return rc;
}
