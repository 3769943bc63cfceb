// Signal helpers shared by the servers: handler installation, child reaping
// and the web servers' Ctrl+C exit.
#pragma once

#include <csignal>

using sighandler_t = void (*)(int);

// Installs handler for sig with sigaction: no extra blocked signals, flags
// SA_RESTART alone, so blocking calls such as accept resume after it runs.
// The previous action is not kept and the result is not examined.
void Signal(int sig, sighandler_t handler);

// SIGCHLD handler: reaps every child that has ended, without blocking, so
// merged deliveries still reap them all. Keeps errno intact for the code it
// interrupted.
void sigchld_handler(int sig);

// SIGINT handler of the web servers: writes the stop message to standard
// output and ends the process with status 0. Only async-signal-safe calls; if
// several threads take the signal at once, the message is written once.
void ctrlc_handler(int sig);

// Installs ctrlc_handler for SIGINT; when that fails, prints the web servers'
// warning line on standard output and returns -1 (the caller goes on).
int install_ctrlc_handler();
