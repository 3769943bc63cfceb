// Test-only preload library: makes one socket call fail, so that the
// start-up failure paths of a server can be run. FAULT_INJECT in the
// environment names the call (socket, setsockopt or listen); every other
// call, and every call without the variable, goes to the system.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static bool fault_in(const char *call)
{
    const char *want = getenv("FAULT_INJECT");
    return want != nullptr && strcmp(want, call) == 0;
}

template <class F> static F next_definition(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" int socket(int domain, int type, int protocol)
{
    if (fault_in("socket")) {
        errno = EACCES;
        return -1;
    }
    static auto real = next_definition<int (*)(int, int, int)>("socket");
    return real(domain, type, protocol);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    if (fault_in("setsockopt")) {
        errno = ENOPROTOOPT;
        return -1;
    }
    static auto real = next_definition<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    return real(fd, level, name, value, len);
}

extern "C" int listen(int fd, int backlog)
{
    if (fault_in("listen")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static auto real = next_definition<int (*)(int, int)>("listen");
    return real(fd, backlog);
}
