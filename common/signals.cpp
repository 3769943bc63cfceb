#include "common/signals.h"

#include "common/server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

void Signal(int sig, sighandler_t handler)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void sigchld_handler(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

static std::atomic<bool> ctrlc_seen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

static constexpr char CTRLC_MESSAGE[] = "您按下了Ctrl+C终止了Web服务器\n";

void ctrlc_handler(int)
{
    // A second thread that takes the signal while the first is on its way
    // out waits for the exit instead of printing again.
    if (ctrlc_seen.exchange(true)) {
        // This thread's held lines go out all the same, and its hold no
        // longer keeps the first one waiting.
        log_quiesce();
        for (;;)
            pause();
    }
    // Lines that transactions hold back go out before the message, so
    // _exit loses none; everything else is written straight to the
    // descriptor.
    log_quiesce();
    const char *p = CTRLC_MESSAGE;
    size_t left = sizeof(CTRLC_MESSAGE) - 1;
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    _exit(0);
}

int install_ctrlc_handler()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = ctrlc_handler;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: the handler never returns, so normally the flag means
    // nothing, but ThreadSanitizer runs handlers only once the interrupted
    // system call has returned, and a restarted accept or read never would.
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) < 0) {
        log_printf("错误: 无法设置SIGINT信号处理\n");
        return -1;
    }
    return 0;
}
