// Sums 1 to 100 in jobs of an installed thread pool of four workers.
#include "thpool/thpool.h"

#include <atomic>
#include <cstdio>

static std::atomic<int> total{0};

static void add(void *arg)
{
    total += *static_cast<int *>(arg);
}

int main()
{
    static int values[100];
    threadpool pool = thpool_init(4);
    if (pool == nullptr)
        return 1;
    for (int i = 0; i < 100; i++) {
        values[i] = i + 1;
        if (thpool_add_work(pool, add, &values[i]) != 0)
            return 1;
    }
    thpool_wait(pool);
    thpool_destroy(pool);
    printf("total %d\n", total.load());
    return total == 5050 ? 0 : 1;
}
