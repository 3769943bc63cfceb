// Load generator command line, parsed with getopt_long.
#include "bench/loadgen/options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const options_usage = "usage: loadgen --port P [--proto toggle|http10|http11] [--conns C] [--threads T]\n"
                                  "               [--duration S | --count N] [--warmup S] [--timeout S]\n"
                                  "               toggle: [--size BYTES] [--msgs K | --keep-open]\n"
                                  "               http:   [--path /x] [--status 200] [--line-ends any|crlf|lf]\n"
                                  "                       [--body-file F | --response-file F]\n"
                                  "               distant clients: [--delay MS]\n"
                                  "               slow clients: [--read-rate BYTES_PER_S [--rcvbuf B] [--mss B]]\n"
                                  "                             [--send-pace MS] [--slow-conns N]\n"
                                  "               open loop: --rate R [--arrivals constant|poisson] [--seed N]\n"
                                  "               many paths: --paths FILE [--in-order]\n"
                                  "               [--no-pin] [--json] [--help]\n"
                                  "\n"
                                  "  --conns C      clients (closed loop), or the most connections open at once\n"
                                  "                 (open loop)\n"
                                  "  --delay MS     every client waits MS milliseconds after connecting and\n"
                                  "                 before each request or toggle message\n"
                                  "  --rate R       open loop: R requests (toggle: sessions) fall due per second\n"
                                  "                 whether or not earlier ones were answered; latency counts from\n"
                                  "                 the moment each was due\n"
                                  "  --read-rate R  every slow client reads its answer at R bytes per second,\n"
                                  "                 through a receive buffer of --rcvbuf bytes (16384) and with\n"
                                  "                 segments of --mss bytes (1460, as on Ethernet; 0 keeps\n"
                                  "                 loopback's), set before it connects, so that the server's\n"
                                  "                 writes wait for it; the answer is still checked whole\n"
                                  "  --send-pace MS every slow client sends its request line, then each header\n"
                                  "                 line, then the blank line, MS milliseconds apart (http10\n"
                                  "                 sends two header lines, http11 three)\n"
                                  "  --slow-conns N only N of the --conns clients are slow, the others fast (by\n"
                                  "                 default all are); each group is reported on its own\n"
                                  "  --paths FILE   http: each request names a path of FILE (\"PATH SIZE [WEIGHT]\"\n"
                                  "                 a line), drawn by weight from each thread's stream of --seed,\n"
                                  "                 or with --in-order each the next line of FILE, round and\n"
                                  "                 round; every body must be PATH and a newline, repeated to\n"
                                  "                 SIZE bytes; answers are counted per size class\n"
                                  "  Download times run from the connect to the last byte of the answer.\n"
                                  "  The descriptor limit is raised to what --conns needs, up to the hard limit.\n";

namespace {

// The segment sizes the kernel accepts for TCP_MAXSEG.
constexpr int MSS_MIN = 88;
// Also the upper limit in the range table. MSS_MIN can't be the lower limit there, because 0 is a
// valid value too; the --mss case applies it instead.
constexpr int MSS_MAX = 32767;

enum long_only {
    OPT_PROTO = 256,
    OPT_PORT,
    OPT_CONNS,
    OPT_THREADS,
    OPT_DURATION,
    OPT_WARMUP,
    OPT_COUNT,
    OPT_TIMEOUT,
    OPT_SIZE,
    OPT_MSGS,
    OPT_KEEP_OPEN,
    OPT_DELAY,
    OPT_RATE,
    OPT_ARRIVALS,
    OPT_SEED,
    OPT_PATH,
    OPT_STATUS,
    OPT_LINE_ENDS,
    OPT_BODY_FILE,
    OPT_RESPONSE_FILE,
    OPT_JSON,
    OPT_NO_PIN,
    OPT_READ_RATE,
    OPT_RCVBUF,
    OPT_MSS,
    OPT_SEND_PACE,
    OPT_SLOW_CONNS,
    OPT_PATHS,
    OPT_IN_ORDER,
    OPT_HELP,
};

constexpr option long_options[] = {
    {"proto", required_argument, nullptr, OPT_PROTO},
    {"port", required_argument, nullptr, OPT_PORT},
    {"conns", required_argument, nullptr, OPT_CONNS},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"duration", required_argument, nullptr, OPT_DURATION},
    {"warmup", required_argument, nullptr, OPT_WARMUP},
    {"count", required_argument, nullptr, OPT_COUNT},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"size", required_argument, nullptr, OPT_SIZE},
    {"msgs", required_argument, nullptr, OPT_MSGS},
    {"keep-open", no_argument, nullptr, OPT_KEEP_OPEN},
    {"delay", required_argument, nullptr, OPT_DELAY},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"arrivals", required_argument, nullptr, OPT_ARRIVALS},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"path", required_argument, nullptr, OPT_PATH},
    {"status", required_argument, nullptr, OPT_STATUS},
    {"line-ends", required_argument, nullptr, OPT_LINE_ENDS},
    {"body-file", required_argument, nullptr, OPT_BODY_FILE},
    {"response-file", required_argument, nullptr, OPT_RESPONSE_FILE},
    {"json", no_argument, nullptr, OPT_JSON},
    {"no-pin", no_argument, nullptr, OPT_NO_PIN},
    {"read-rate", required_argument, nullptr, OPT_READ_RATE},
    {"rcvbuf", required_argument, nullptr, OPT_RCVBUF},
    {"mss", required_argument, nullptr, OPT_MSS},
    {"send-pace", required_argument, nullptr, OPT_SEND_PACE},
    {"slow-conns", required_argument, nullptr, OPT_SLOW_CONNS},
    {"paths", required_argument, nullptr, OPT_PATHS},
    {"in-order", no_argument, nullptr, OPT_IN_ORDER},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

// Accepts s only if the whole string is one number within lo to hi, both included. *v is written
// even when the result is false, so callers must test the result first.
bool number(const char *s, double lo, double hi, double *v)
{
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // fail a good number.
    errno = 0;
    *v = strtod(s, &end);
    // end == s means no number was found, as in "abc"; a character left at end rejects "10x";
    // errno rejects "1e999". "nan" parses, but fails both comparisons.
    return end != s && *end == '\0' && errno == 0 && *v >= lo && *v <= hi;
}

// Reads in binary, so line ends and zero bytes reach *out unchanged. An empty file succeeds and
// gives an empty string.
bool read_file(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    char chunk[8192];
    size_t n;
    out->clear();
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart below,
    // and has to be asked before fclose ends the stream.
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        out->append(chunk, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// The value of one option that takes a number, checked against its range.
struct numeric {
    int id;
    // Both limits are themselves allowed.
    double lo, hi;
};

// The limits keep the later casts within their types: 1 << 30 fits an int, and 1.8e19 lies just
// under 2^64, about 1.845e19. A lower limit above 0 also lets 0 in the record mean "not given", as
// for port, count and slow_conns.
constexpr numeric ranges[] = {
    {OPT_PORT, 1, 65535},        {OPT_CONNS, 1, 100000},        {OPT_THREADS, 1, 1024},
    {OPT_DURATION, 0.01, 86400}, {OPT_WARMUP, 0, 3600},         {OPT_COUNT, 1, 1e15},
    {OPT_TIMEOUT, 0.001, 3600},  {OPT_SIZE, 1, 1 << 24},        {OPT_MSGS, 1, 1e9},
    {OPT_DELAY, 0, 3.6e6},       {OPT_RATE, 0.001, 1e8},        {OPT_SEED, 0, 1.8e19},
    {OPT_STATUS, 100, 999},      {OPT_READ_RATE, 1, 1e12},      {OPT_RCVBUF, 1024, 1 << 30},
    {OPT_MSS, 0, MSS_MAX},       {OPT_SEND_PACE, 0.001, 3.6e6}, {OPT_SLOW_CONNS, 1, 100000},
};

// The words an option that picks one of a few kinds accepts.
template <typename T> struct choice {
    const char *word;
    T value;
};

constexpr choice<proto_kind> protos[] = {{"toggle", PROTO_TOGGLE}, {"http10", PROTO_HTTP10}, {"http11", PROTO_HTTP11}};
constexpr choice<arrival_kind> arrival_kinds[] = {{"constant", ARRIVALS_CONSTANT}, {"poisson", ARRIVALS_POISSON}};
constexpr choice<line_ends> line_end_kinds[] = {{"any", LINE_ENDS_ANY}, {"crlf", LINE_ENDS_CRLF}, {"lf", LINE_ENDS_LF}};

// The array is taken by reference, so N follows from the table and a new row needs no change here.
// The match is exact, including case; without one, *out keeps its value.
template <typename T, size_t N> bool choose(const char *word, const choice<T> (&table)[N], T *out)
{
    for (const choice<T> &c : table)
        if (strcmp(word, c.word) == 0) {
            *out = c.value;
            return true;
        }
    return false;
}

// What --paths and --in-order ask for, checked against the rest of the
// command line once it is read.
bool check_paths(const options *o, bool path_given, std::string *why)
{
    if (o->in_order && !o->has_paths) {
        *why = "--in-order needs --paths";
        return false;
    }
    if (!o->has_paths)
        return true;
    if (o->proto == PROTO_TOGGLE) {
        *why = "--paths needs --proto http10 or http11";
        return false;
    }
    if (path_given || o->has_body || o->has_whole) {
        *why = "--paths names the paths and their bodies: not with --path, --body-file or --response-file";
        return false;
    }
    if (o->send_pace > 0) {
        *why = "--paths and --send-pace exclude each other";
        return false;
    }
    return true;
}

// Null means the option takes no number, which is how parse_options knows to leave the argument to
// its case.
const numeric *range_of(int id)
{
    for (const numeric &r : ranges)
        if (r.id == id)
            return &r;
    return nullptr;
}

}  // namespace

parse_result parse_options(int argc, char **argv, options *o, std::string *why)
{
    *o = options{};
    // Zero makes getopt start afresh, so the parser can run more than once.
    optind = 0;
    opterr = 0;
    // Options that only mean something beside another one.
    bool link_set = false;
    bool path_given = false;
    int id;
    while ((id = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1) {
        const char *arg = optarg;
        const char *name = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
        if (id == '?') {
            *why = std::string("unknown option ") + name;
            return PARSE_ERROR;
        }
        if (id == ':') {
            *why = std::string(name) + " needs a value";
            return PARSE_ERROR;
        }
        double v = 0;
        if (const numeric *r = range_of(id)) {
            if (!number(arg, r->lo, r->hi, &v)) {
                const char *opt = nullptr;
                for (const option &lo : long_options)
                    if (lo.val == id)
                        opt = lo.name;
                *why = std::string("bad value for --") + (opt ? opt : "?") + ": " + arg;
                return PARSE_ERROR;
            }
        }
        switch (id) {
        case OPT_PROTO:
            if (!choose(arg, protos, &o->proto)) {
                *why = std::string("unknown protocol ") + arg;
                return PARSE_ERROR;
            }
            break;
        case OPT_PORT:
            o->port = static_cast<int>(v);
            break;
        case OPT_CONNS:
            o->conns = static_cast<int>(v);
            break;
        case OPT_THREADS:
            o->threads = static_cast<int>(v);
            break;
        case OPT_DURATION:
            o->duration = v;
            break;
        case OPT_WARMUP:
            o->warmup = v;
            break;
        case OPT_COUNT:
            o->count = static_cast<long long>(v);
            break;
        case OPT_TIMEOUT:
            o->timeout = v;
            break;
        case OPT_SIZE:
            o->size = static_cast<size_t>(v);
            break;
        case OPT_MSGS:
            o->msgs = static_cast<int>(v);
            break;
        case OPT_KEEP_OPEN:
            o->keep_open = true;
            break;
        case OPT_DELAY:
            o->delay = v / 1e3;
            break;
        case OPT_RATE:
            o->rate = v;
            o->pace = PACE_OPEN;
            break;
        case OPT_ARRIVALS:
            if (!choose(arg, arrival_kinds, &o->arrivals)) {
                *why = std::string("unknown arrivals ") + arg;
                return PARSE_ERROR;
            }
            break;
        case OPT_SEED:
            o->seed = static_cast<unsigned long long>(v);
            break;
        case OPT_PATH:
            o->path = arg;
            path_given = true;
            if (o->path.empty() || o->path.find_first_of(" \r\n") != std::string::npos) {
                *why = "--path must be one non-empty token";
                return PARSE_ERROR;
            }
            break;
        case OPT_STATUS:
            o->status = static_cast<int>(v);
            break;
        case OPT_LINE_ENDS:
            if (!choose(arg, line_end_kinds, &o->ends)) {
                *why = std::string("unknown line ends ") + arg;
                return PARSE_ERROR;
            }
            break;
        case OPT_BODY_FILE:
        case OPT_RESPONSE_FILE: {
            std::string *into = id == OPT_BODY_FILE ? &o->body : &o->whole;
            if (!read_file(arg, into)) {
                *why = std::string("cannot read ") + arg + ": " + strerror(errno);
                return PARSE_ERROR;
            }
            (id == OPT_BODY_FILE ? o->has_body : o->has_whole) = true;
            break;
        }
        case OPT_JSON:
            o->json = true;
            break;
        case OPT_NO_PIN:
            o->pin = false;
            break;
        case OPT_READ_RATE:
            o->read_rate = v;
            break;
        case OPT_RCVBUF:
            o->rcvbuf = static_cast<int>(v);
            link_set = true;
            break;
        case OPT_MSS:
            o->mss = static_cast<int>(v);
            if (o->mss != 0 && o->mss < MSS_MIN) {
                *why = std::string("bad value for --mss: ") + arg + " (0, or " + std::to_string(MSS_MIN) + " to " +
                       std::to_string(MSS_MAX) + ")";
                return PARSE_ERROR;
            }
            link_set = true;
            break;
        case OPT_SEND_PACE:
            o->send_pace = v / 1e3;
            break;
        case OPT_SLOW_CONNS:
            o->slow_conns = static_cast<int>(v);
            break;
        case OPT_PATHS:
            if (!load_paths(arg, &o->paths, why))
                return PARSE_ERROR;
            o->has_paths = true;
            break;
        case OPT_IN_ORDER:
            o->in_order = true;
            break;
        case OPT_HELP:
        case 'h':
            return PARSE_HELP;
        default:
            *why = std::string("unknown option ") + name;
            return PARSE_ERROR;
        }
    }
    if (optind < argc) {
        *why = std::string("unexpected argument ") + argv[optind];
        return PARSE_ERROR;
    }
    if (o->port == 0) {
        *why = "--port is required";
        return PARSE_ERROR;
    }
    if (o->has_body && o->has_whole) {
        *why = "--body-file and --response-file exclude each other";
        return PARSE_ERROR;
    }
    if (o->count > 0 && o->pace == PACE_OPEN) {
        *why = "--rate runs for a --duration, not a --count";
        return PARSE_ERROR;
    }
    if (o->pace == PACE_OPEN && o->delay > 0) {
        *why = "--delay and --rate exclude each other";
        return PARSE_ERROR;
    }
    if (o->pace == PACE_OPEN && o->keep_open) {
        *why = "--keep-open needs closed-loop clients, not --rate";
        return PARSE_ERROR;
    }
    if (o->warmup >= o->duration && o->count == 0) {
        *why = "--warmup must be shorter than --duration";
        return PARSE_ERROR;
    }
    bool slow = o->read_rate > 0 || o->send_pace > 0;
    if (slow && o->proto == PROTO_TOGGLE) {
        *why = "--read-rate and --send-pace need --proto http10 or http11";
        return PARSE_ERROR;
    }
    if (slow && o->pace == PACE_OPEN) {
        *why = "--read-rate and --send-pace need closed-loop clients, not --rate";
        return PARSE_ERROR;
    }
    if (link_set && o->read_rate == 0) {
        *why = "--rcvbuf and --mss need --read-rate";
        return PARSE_ERROR;
    }
    if (o->slow_conns > 0 && !slow) {
        *why = "--slow-conns needs --read-rate or --send-pace";
        return PARSE_ERROR;
    }
    if (o->slow_conns > o->conns) {
        *why = "--slow-conns must not exceed --conns";
        return PARSE_ERROR;
    }
    if (!check_paths(o, path_given, why))
        return PARSE_ERROR;
    if (slow && o->slow_conns == 0)
        o->slow_conns = o->conns;
    return PARSE_OK;
}
