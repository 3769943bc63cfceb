// The kept file mappings of the static answers: a small table of entries,
// looked up by the file's status, replaced least recently used first.
#include "brisko/mapcache.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

enum class entry_state : unsigned char {
    free,       // holds nothing and counts nothing
    mapping,    // room reserved; its one user is making the mapping
    ready,      // addr holds the mapping
    unmapping,  // out of the table; its bytes count until addr is unmapped
};

struct kept_mapping {
    struct stat status;  // of the file when it was mapped
    uint64_t name_hash;  // of the name it was first requested by
    void *addr;
    size_t bytes;   // counted against the budget in every state but free
    uint64_t last;  // use stamp, for replacing the least recently used
    int users;      // requests sending from it now; only an unused one is unmapped
    bool stale;     // its file or name changed: serves nobody, unmapped when unused
    entry_state state;
};

}  // namespace

// Guards entries, held_bytes and use_clock. Held only to look up, count and
// change entries, never across a system call: a mapping is made and
// unmapped outside it, by the one request that the entry's state names.
static pthread_mutex_t cache_lock = PTHREAD_MUTEX_INITIALIZER;
static kept_mapping entries[MAPCACHE_ENTRIES];
static size_t held_bytes;  // sum of bytes over the entries not free
static uint64_t use_clock;

static bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool mapcache_same_status(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           same_time(a->st_mtim, b->st_mtim) && same_time(a->st_ctim, b->st_ctim);
}

// FNV-1a: a name's entry is found by the file's status; the hash only tells
// that a name now names another file. Two names of one hash cost at most a
// dropped entry.
static uint64_t hash_name(const char *name)
{
    uint64_t h = 14695981039346656037ULL;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; p++)
        h = (h ^ *p) * 1099511628211ULL;
    return h;
}

// Entries taken out of the table under the lock, to unmap after it.
struct doomed_list {
    int slots[MAPCACHE_ENTRIES];
    int n;
};

// Takes the unused entry i out of the table; its bytes stay counted until
// unmap_doomed has unmapped it. Called with the lock held.
static void doom(int i, doomed_list *d)
{
    entries[i].state = entry_state::unmapping;
    d->slots[d->n++] = i;
}

// Unmaps the doomed entries, then frees their slots and their bytes. Called
// without the lock.
static void unmap_doomed(const doomed_list *d)
{
    if (d->n == 0)
        return;
    for (int k = 0; k < d->n; k++)
        munmap(entries[d->slots[k]].addr, entries[d->slots[k]].bytes);
    pthread_mutex_lock(&cache_lock);
    for (int k = 0; k < d->n; k++) {
        kept_mapping &e = entries[d->slots[k]];
        held_bytes -= e.bytes;
        e = kept_mapping{};
    }
    pthread_mutex_unlock(&cache_lock);
}

// A free slot when size more bytes fit the budget now, or -1. Called with
// the lock held.
static int room_for(size_t size)
{
    if (held_bytes + size > MAPCACHE_BUDGET)
        return -1;
    for (int i = 0; i < MAPCACHE_ENTRIES; i++)
        if (entries[i].state == entry_state::free)
            return i;
    return -1;
}

// Dooms the least recently used unused entries until, once they are
// unmapped, size more bytes fit and a slot is free; dooms none and returns
// false when the entries in use leave no such room. Called with the lock held.
static bool evict_for(size_t size, doomed_list *d)
{
    size_t room = MAPCACHE_BUDGET - held_bytes;
    bool slot_free = false;
    size_t evictable = 0;
    for (const kept_mapping &e : entries) {
        slot_free = slot_free || e.state == entry_state::free;
        if (e.state == entry_state::ready && e.users == 0)
            evictable += e.bytes;
    }
    if (room + evictable < size || (!slot_free && evictable == 0))
        return false;
    while (room < size || !slot_free) {
        int lru = -1;
        for (int i = 0; i < MAPCACHE_ENTRIES; i++) {
            const kept_mapping &e = entries[i];
            if (e.state == entry_state::ready && e.users == 0 && (lru < 0 || e.last < entries[lru].last))
                lru = i;
        }
        // Not reached while the count above holds; the retry then finds
        // no room and the request maps the file for itself.
        if (lru < 0)
            break;
        room += entries[lru].bytes;
        slot_free = true;
        doom(lru, d);
    }
    return true;
}

mapcache_ref mapcache_lookup(const struct stat *st, const char *filename)
{
    size_t size = static_cast<size_t>(st->st_size);
    bool keepable = st->st_size > 0 && size <= MAPCACHE_BUDGET;
    uint64_t h = hash_name(filename);
    // Two tries: the first may have to unmap entries to make room, and
    // another request may take that room before the second.
    for (int attempt = 0;; attempt++) {
        doomed_list doomed;
        doomed.n = 0;
        int hit = -1;
        bool being_made = false;
        pthread_mutex_lock(&cache_lock);
        for (int i = 0; i < MAPCACHE_ENTRIES; i++) {
            kept_mapping &e = entries[i];
            if (e.state != entry_state::ready && e.state != entry_state::mapping)
                continue;
            if (mapcache_same_status(&e.status, st) && !e.stale) {
                if (e.state == entry_state::ready)
                    hit = i;
                else
                    being_made = true;
            } else if ((e.status.st_dev == st->st_dev && e.status.st_ino == st->st_ino) || e.name_hash == h) {
                e.stale = true;
                if (e.state == entry_state::ready && e.users == 0)
                    doom(i, &doomed);
            }
        }
        mapcache_ref ref = {nullptr, -1};
        bool again = false;
        if (hit >= 0) {
            entries[hit].users++;
            entries[hit].last = ++use_clock;
            ref = {entries[hit].addr, hit};
        } else if (keepable && !being_made) {
            int slot = room_for(size);
            if (slot >= 0) {
                kept_mapping &e = entries[slot];
                e.status = *st;
                e.name_hash = h;
                e.bytes = size;
                e.users = 1;
                e.last = ++use_clock;
                e.state = entry_state::mapping;
                held_bytes += size;
                ref.slot = slot;
            } else {
                again = attempt == 0 && evict_for(size, &doomed);
            }
        }
        pthread_mutex_unlock(&cache_lock);
        unmap_doomed(&doomed);
        if (!again)
            return ref;
    }
}

void mapcache_fill(int slot, void *addr)
{
    pthread_mutex_lock(&cache_lock);
    entries[slot].addr = addr;
    entries[slot].state = entry_state::ready;
    pthread_mutex_unlock(&cache_lock);
}

void mapcache_cancel(int slot)
{
    pthread_mutex_lock(&cache_lock);
    held_bytes -= entries[slot].bytes;
    entries[slot] = kept_mapping{};
    pthread_mutex_unlock(&cache_lock);
}

void mapcache_release(int slot)
{
    doomed_list doomed;
    doomed.n = 0;
    pthread_mutex_lock(&cache_lock);
    kept_mapping &e = entries[slot];
    if (--e.users == 0 && e.stale)
        doom(slot, &doomed);
    pthread_mutex_unlock(&cache_lock);
    unmap_doomed(&doomed);
}

size_t mapcache_bytes()
{
    pthread_mutex_lock(&cache_lock);
    size_t n = held_bytes;
    pthread_mutex_unlock(&cache_lock);
    return n;
}
