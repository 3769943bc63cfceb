// Static content: the MIME type table and the 200 response for a file, its
// body sent straight from a memory mapping.
#include "brisko/brisko.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

const extension_t extensions[] = {
    {".gif", "image/gif"},  {".jpg", "image/jpg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
    {".ico", "image/ico"},  {".zip", "image/zip"}, {".gz", "image/gz"},     {".tar", "image/tar"},
    {".htm", "text/html"},  {".html", "text/html"}, {nullptr, nullptr},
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

void feed_static(int fd, const char *filename, off_t filesize)
{
    // The file is opened and mapped before anything is sent, so a file that
    // vanished or cannot be read since the status query is refused instead
    // of being announced with a 200 and then missing.
    int srcfd = open(filename, O_RDONLY | O_CLOEXEC);
    if (srcfd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            refuse_not_found(fd, filename);
        else
            refuse_unreadable(fd, filename);
        return;
    }
    size_t size = static_cast<size_t>(filesize);
    void *srcp = nullptr;
    if (size > 0) {
        srcp = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, srcfd, 0);
        if (srcp == MAP_FAILED) {
            close(srcfd);
            refuse_unreadable(fd, filename);
            return;
        }
    }
    close(srcfd);

    char filetype[FILETYPE_SIZE];
    get_filetype(filename, filetype);
    char buf[MAXLINE];
    int n = snprintf(buf, sizeof(buf),
                     "HTTP/1.0 200 OK\r\n"
                     "Server: brisko Web Server\r\n"
                     "Content-length: %" PRId64 "\r\n"
                     "Content-type: %s\r\n\r\n",
                     static_cast<int64_t>(filesize), filetype);
    rio_writen(fd, buf, static_cast<size_t>(n));
    if (size > 0) {
        rio_writen(fd, srcp, size);
        munmap(srcp, size);
    }
}
