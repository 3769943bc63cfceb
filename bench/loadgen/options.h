// Load generator command line: the options of one run and their parser.
//
// The parser never prints and never exits; it fills the record or says what
// is wrong in a text, and the caller decides what to do with it.
#pragma once

#include "bench/loadgen/check.h"
#include "bench/loadgen/paths.h"

#include <string>

enum proto_kind { PROTO_TOGGLE, PROTO_HTTP10, PROTO_HTTP11 };

// How clients pace their requests.
enum pace_kind {
    PACE_CLOSED,  // each client sends its next request when the last is answered
    PACE_OPEN,    // requests are due at a fixed offered rate, answered or not
};

enum arrival_kind { ARRIVALS_CONSTANT, ARRIVALS_POISSON };

struct options {
    proto_kind proto = PROTO_TOGGLE;
    int port = 0;
    int conns = 1;           // clients; in open-loop mode the bound on connections open at once
    int threads = 0;         // 0: one per CPU we may run on, at most conns
    double duration = 2.0;   // seconds of load, when count is 0
    double warmup = 0.0;     // seconds at the start that are not counted
    long long count = 0;     // requests in all, instead of a duration
    double timeout = 10.0;   // seconds a request may take
    size_t size = 64;        // toggle message size
    int msgs = 8;            // toggle messages per connection
    bool keep_open = false;  // toggle: one connection per client for the run
    double delay = 0.0;      // seconds each client waits before each request
    pace_kind pace = PACE_CLOSED;
    double rate = 0.0;  // open loop: requests (connections) due per second
    arrival_kind arrivals = ARRIVALS_CONSTANT;
    unsigned long long seed = 1;  // Poisson arrivals: the generator's seed
    std::string path = "/";
    int status = 200;
    line_ends ends = LINE_ENDS_ANY;
    std::string body;  // expected body (http), from --body-file
    bool has_body = false;
    std::string whole;  // expected whole answer, from --response-file
    bool has_whole = false;
    bool json = false;
    bool pin = true;  // pin each thread to one CPU of our set
    // Slow clients (http, closed loop): each reads its answer at read_rate
    // through a small receive buffer and a link's segment size, so that the
    // kernel's flow control holds the server's writes, and sends the lines
    // of its request send_pace apart.
    double read_rate = 0.0;  // bytes per second; 0: reads as fast as it comes
    int rcvbuf = 16384;      // a paced reader's SO_RCVBUF
    int mss = 1460;          // its TCP_MAXSEG; 0 leaves the kernel's
    double send_pace = 0.0;  // seconds between two lines; 0: all at once
    int slow_conns = 0;      // clients that are slow: all of them when
                             // pacing is asked for, unless fewer are named
    // Many paths (http), from --paths: each request takes the next of the
    // list in its order (in_order), or one drawn by weight from each
    // thread's stream of --seed; its answer's body must be its file's.
    bool has_paths = false;
    path_list paths;
    bool in_order = false;
};

enum parse_result { PARSE_OK, PARSE_HELP, PARSE_ERROR };

// Fills *o from argv. PARSE_ERROR leaves the reason in *why; PARSE_HELP
// means --help was given. Reads the files that --body-file and
// --response-file name.
parse_result parse_options(int argc, char **argv, options *o, std::string *why);

// The usage text, several lines ending in a newline.
extern const char *const options_usage;
