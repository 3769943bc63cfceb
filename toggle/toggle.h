// The toggle exchange: every chunk a client sends comes straight back with
// the case of each ASCII letter inverted.
#pragma once

#include <cstddef>

// Whether toggle prints the exchange's start and end lines itself
// (flipiter, flipfork, flipthread) or leaves them to its caller (flipcrew,
// flipfleet, which print lines of their own wording around the call).
enum toggle_form { TOGGLE_ANNOUNCED, TOGGLE_BARE };

// Inverts the case of A-Z and a-z in buf[0..n); every other byte, NUL and
// bytes from 0x80 up included, is left as it is.
void toggle_case(char *buf, size_t n);

// Runs the exchange on conn_sock until the client closes or the connection
// fails, logging each message with the client number hit. Blocks; never
// closes conn_sock (the caller does). Replies are sent without raising
// SIGPIPE, so a vanished client ends only its own exchange. Until the first
// bytes arrive the call waits in a small frame and only then enters the one
// that holds the message buffer, so that a server with a thread per client
// keeps only a few stack pages of an idle client resident.
void toggle(int conn_sock, int hit, toggle_form form = TOGGLE_ANNOUNCED);

// Shared start-up of the five servers: checks the command line (usage on
// standard error and exit status 1 when it is wrong) and returns the port
// read from argv[1].
int toggle_port(int argc, char **argv);

// Opens the listening socket on port, or logs that the port is busy and ends
// the process with status 1.
int toggle_listen(int port);
