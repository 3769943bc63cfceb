// A library to preload into a server so that each connection it accepts
// comes a millisecond late: a build slowed on purpose, for the comparison's
// builds side by side to tell apart.
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>

namespace {

constexpr long DELAY_NS = 1000000;

void wait_a_moment()
{
    struct timespec delay = {0, DELAY_NS};
    nanosleep(&delay, nullptr);
}

}  // namespace

extern "C" int accept(int fd, struct sockaddr *addr, socklen_t *len)
{
    using accept_fn = int (*)(int, struct sockaddr *, socklen_t *);
    static accept_fn real = reinterpret_cast<accept_fn>(dlsym(RTLD_NEXT, "accept"));
    wait_a_moment();
    return real(fd, addr, len);
}

extern "C" int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags)
{
    using accept4_fn = int (*)(int, struct sockaddr *, socklen_t *, int);
    static accept4_fn real = reinterpret_cast<accept4_fn>(dlsym(RTLD_NEXT, "accept4"));
    wait_a_moment();
    return real(fd, addr, len, flags);
}
