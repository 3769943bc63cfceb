// filehaven: serves files with a listed ending from one top directory, each
// connection as a job of a pool of four worker threads.
#include "filehaven/filehaven.h"
#include "common/server.h"
#include "common/signals.h"
#include "thpool/thpool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Top directories that are refused, compared as whole texts.
static constexpr const char *BAD_TOP_DIRECTORIES[] = {"/", "/etc", "/bin", "/lib", "/tmp", "/usr", "/dev", "/sbin"};

static constexpr int MAX_PORT = 60000;
static constexpr int BACKLOG = 64;
static constexpr int WORKERS = 4;

// Room for the whole usage hint.
static constexpr size_t HINT_BUFSIZE = 2048;

static sockaddr_in serv_addr;
static sockaddr_in cli_addr;

// The usage hint, written with one write so it arrives whole.
static void print_hint()
{
    char text[HINT_BUFSIZE];
    size_t len = 0;
    auto append = [&](int n) {
        if (n > 0)
            len += static_cast<size_t>(n);
        if (len >= sizeof(text))
            len = sizeof(text) - 1;
    };
    append(snprintf(text, sizeof(text),
                    "hint: filehaven Port-Number Top-Directory\t\tversion %d\n\n"
                    "\tfilehaven is a small and very safe mini web server\n"
                    "\tfilehaven only servers out file/web pages with extensions named below\n"
                    "\t and only from the named directory or its sub-directories.\n"
                    "\tThere is no fancy features = safe and secure.\n\n"
                    "\tExample: filehaven 8181 /home/tuvek &\n\n"
                    "\tOnly Supports:",
                    VERSION));
    for (const extension_t *e = extensions; e->ext != nullptr; e++)
        append(snprintf(text + len, sizeof(text) - len, " %s", e->ext));
    append(snprintf(text + len, sizeof(text) - len, "%s",
                    "\n\tNot Supported: URLs including \"..\", Java, Javascript, CGI\n"
                    "\tNot Supported: directories / /etc /bin /lib /tmp /usr /dev /sbin \n"
                    "\tNo warranty given or implied\n"
                    "\tAuthor: the flipworks project\n"));
    write_whole(STDOUT_FILENO, text, len);
}

static bool is_bad_top_directory(const char *dir)
{
    for (const char *bad : BAD_TOP_DIRECTORIES) {
        if (strcmp(dir, bad) == 0)
            return true;
    }
    return false;
}

// The port as the usual text-to-integer conversion reads it (leading blanks,
// a sign, digits up to the first other character, 0 when there are none),
// held to the range of int so that a huge number cannot wrap into a valid
// port.
static int port_number(const char *text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Accept fails like this when descriptors or memory run out; trying again at
// once would only spin and flood the log.
static bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "-?") == 0) {
        print_hint();
        exit(0);
    }

    install_ctrlc_handler();
    web_set_request_timeout(timeout_from_env(FILEHAVEN_TIMEOUT_VAR, DEFAULT_REQUEST_TIMEOUT_MS));
    web_set_send_timeout(timeout_from_env(FILEHAVEN_SEND_TIMEOUT_VAR, DEFAULT_SEND_TIMEOUT_MS));
    web_set_send_min_rate(rate_from_env(FILEHAVEN_SEND_MIN_RATE_VAR, DEFAULT_SEND_MIN_RATE));

    if (is_bad_top_directory(argv[2])) {
        log_printf("ERROR: Bad top directory %s, see plim -?\n", argv[2]);
        exit(3);
    }
    if (chdir(argv[2]) == -1) {
        perror("Failed to change directory");
        exit(4);
    }

    int port = port_number(argv[1]);
    if (port <= 0 || port > MAX_PORT) {
        err_printf("Invalid port number: %d\n", port);
        exit(1);
    }

    int listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenfd < 0) {
        perror("Socket creation failed");
        exit(1);
    }
    int optval = 1;
    if (setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof(optval)) < 0)
        exit(-1);
    serv_addr.sin_family = AF_INET;
    serv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    serv_addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listenfd, reinterpret_cast<sockaddr *>(&serv_addr), sizeof(serv_addr)) < 0) {
        perror("Bind failed");
        exit(1);
    }
    if (listen(listenfd, BACKLOG) < 0) {
        perror("Listen failed");
        exit(1);
    }
    log_printf("start main\n");

    threadpool pool = thpool_init(WORKERS);
    if (pool == nullptr) {
        err_printf("Failed to create the thread pool\n");
        exit(1);
    }

    // An iteration whose accept fails uses up its hit number. After the
    // largest int the count starts again at 1 instead of overflowing.
    for (int hit = 1;; hit = hit < INT_MAX ? hit + 1 : 1) {
        socklen_t length = sizeof(cli_addr);
        int socketfd = accept(listenfd, reinterpret_cast<sockaddr *>(&cli_addr), &length);
        if (socketfd < 0) {
            int err = errno;
            logger(ERROR, "system call", "accept", 0);
            if (out_of_resources(err)) {
                timespec pause = {0, 100L * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        param *new_param = static_cast<param *>(malloc(sizeof(param)));
        if (new_param == nullptr) {
            logger(ERROR, "Failed to allocate request record", "malloc", 0);
            close(socketfd);
            continue;
        }
        new_param->hit = hit;
        new_param->socketfd = socketfd;
        // From here the record and the socket belong to the job.
        if (thpool_add_work(pool, web, new_param) < 0) {
            logger(ERROR, "Failed to queue request", "thpool_add_work", 0);
            free(new_param);
            close(socketfd);
        }
    }
}
