// modelcost: what the concurrency models' own primitives cost on the CPUs it
// is started on, so the comparison can show the rate a model cannot exceed
// beside the rate it reached.
//
// Usage: modelcost [rounds]   (default 1000, at most 100000)
//
// Each round, one after another:
//   fork    the parent's fork() call alone, from the call to its return in
//           the parent (the child only calls _exit);
//   spawn   fork, the child's _exit and the parent's waitpid, the whole;
//   thread  pthread_create of a thread that returns at once, and its join.
// A few rounds before the counted ones are not counted, so the first-touch
// page faults of the loops themselves stay out. The result is one JSON
// line: mean and median of each in microseconds, and the program's own
// resident size and number of memory areas while it forked, since fork's
// cost grows with the size of the process that forks.
//
// Only the C library is used, and the build links it statically where it
// can, so the process that forks is as small as the smallest forking
// server.
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long DEFAULT_ROUNDS = 1000;
constexpr long MAX_ROUNDS = 100000;
constexpr int WARMUP_ROUNDS = 5;
constexpr size_t STATUS_LINE = 256;

double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

int compare_doubles(const void *a, const void *b)
{
    double x = *static_cast<const double *>(a);
    double y = *static_cast<const double *>(b);
    return (x > y) - (x < y);
}

struct summary {
    double mean;
    double median;
};

// Sorts the samples in place.
summary summarize(double *samples, long n)
{
    double sum = 0;
    for (long i = 0; i < n; i++)
        sum += samples[i];
    qsort(samples, static_cast<size_t>(n), sizeof(double), compare_doubles);
    double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return {sum / static_cast<double>(n), median};
}

// Times one fork: the parent's call alone into fork_us, the call up to the
// reaped child into spawn_us. Returns false when fork or waitpid fails.
bool time_fork(double *fork_us, double *spawn_us)
{
    double start = now_us();
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    double forked = now_us();
    if (pid < 0)
        return false;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    double reaped = now_us();
    *fork_us = forked - start;
    *spawn_us = reaped - start;
    return true;
}

void *return_at_once(void *)
{
    return nullptr;
}

// Times one pthread_create with its pthread_join; returns the error number
// of a failed call, 0 when both succeeded.
int time_thread(double *thread_us)
{
    pthread_t t;
    double start = now_us();
    int err = pthread_create(&t, nullptr, return_at_once, nullptr);
    if (err != 0)
        return err;
    err = pthread_join(t, nullptr);
    *thread_us = now_us() - start;
    return err;
}

// The "VmRSS:" figure of /proc/self/status in KiB, -1 when it is missing.
long vm_rss_kib()
{
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        return -1;
    char line[STATUS_LINE];
    long kib = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kib = strtol(line + 6, nullptr, 10);
            break;
        }
    fclose(f);
    return kib;
}

// The number of memory areas: the lines of /proc/self/maps.
long memory_areas()
{
    FILE *f = fopen("/proc/self/maps", "re");
    if (f == nullptr)
        return -1;
    long n = 0;
    int c;
    while ((c = getc(f)) != EOF)
        if (c == '\n')
            n++;
    fclose(f);
    return n;
}

// Times every round of the three primitives into the arrays, rounds
// each; false after a failed call, which it has reported.
bool measure(long rounds, double *fork_us, double *spawn_us, double *thread_us)
{
    double scratch, scratch2;
    for (long i = -WARMUP_ROUNDS; i < rounds; i++) {
        bool ok = i < 0 ? time_fork(&scratch, &scratch2) : time_fork(&fork_us[i], &spawn_us[i]);
        if (!ok) {
            perror("modelcost: fork");
            return false;
        }
    }
    for (long i = -WARMUP_ROUNDS; i < rounds; i++) {
        int err = time_thread(i < 0 ? &scratch : &thread_us[i]);
        if (err != 0) {
            fprintf(stderr, "modelcost: thread: %s\n", strerror(err));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    long rounds = DEFAULT_ROUNDS;
    char *end = nullptr;
    if (argc == 2)
        rounds = strtol(argv[1], &end, 10);
    if (argc > 2 || (end != nullptr && (end == argv[1] || *end != '\0')) || rounds < 1 || rounds > MAX_ROUNDS) {
        fprintf(stderr, "usage: %s [rounds]   (1-%ld, default %ld)\n", argv[0], MAX_ROUNDS, DEFAULT_ROUNDS);
        return 1;
    }
    // One block for the three series, touched now, so no sample pays for a
    // first fault on its own slot.
    size_t bytes = 3 * static_cast<size_t>(rounds) * sizeof(double);
    auto *samples = static_cast<double *>(malloc(bytes));
    if (samples == nullptr) {
        fprintf(stderr, "%s: out of memory for %ld rounds\n", argv[0], rounds);
        return 1;
    }
    memset(samples, 0, bytes);
    double *fork_us = samples;
    double *spawn_us = samples + rounds;
    double *thread_us = samples + 2 * rounds;

    cpu_set_t cpus;
    int ncpus = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    // The size of the process as it forks, before any thread has a stack.
    long rss = vm_rss_kib();
    long areas = memory_areas();

    if (!measure(rounds, fork_us, spawn_us, thread_us)) {
        free(samples);
        return 1;
    }
    summary f = summarize(fork_us, rounds);
    summary s = summarize(spawn_us, rounds);
    summary t = summarize(thread_us, rounds);
    free(samples);
    printf("{\"rounds\":%ld,\"cpus\":%d,"
           "\"fork_us\":{\"mean\":%.2f,\"median\":%.2f},"
           "\"fork_exit_wait_us\":{\"mean\":%.2f,\"median\":%.2f},"
           "\"thread_create_join_us\":{\"mean\":%.2f,\"median\":%.2f},"
           "\"vm_rss_kib\":%ld,\"memory_areas\":%ld}\n",
           rounds, ncpus, f.mean, f.median, s.mean, s.median, t.mean, t.median, rss, areas);
    return 0;
}
