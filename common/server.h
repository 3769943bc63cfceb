// What every server shares besides sockets: whole-line logging on standard
// output and the accept loop's failure policy.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>

// Formats one log line (the format carries its own line end) and writes it to
// standard output with a single write, at once and unbuffered: lines of
// concurrent threads or processes never mix within a line, nothing waits in a
// buffer when output is a pipe or a file, and nothing is copied into a child
// by fork. Interrupted and short writes are completed.
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The same on standard error.
void err_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes len bytes to fd whole, completing short and interrupted writes.
// Returns 0, or -1 with errno on a real failure.
int write_whole(int fd, const char *buf, size_t len);

// Accepts the next connection on listen_sock, close-on-exec, storing the
// client's IPv4 address in *clientaddr when it is not null. Never fails:
// interrupted and aborted accepts are retried at once; any other failure is
// reported on standard error with the system's text, and when descriptors or
// memory run out (EMFILE, ENFILE, ENOBUFS, ENOMEM) it pauses briefly before
// trying again, so a server never spins.
int accept_client(int listen_sock, sockaddr_in *clientaddr);

// Host name for a client address by reverse lookup, or its dotted-decimal
// form when no name is found. Both results live in storage shared by the
// process (the resolver's and inet_ntoa's): call from one thread only and use
// the result before the next call. *dotted receives the dotted-decimal text.
const char *client_host_name(const sockaddr_in *clientaddr, const char **dotted);
