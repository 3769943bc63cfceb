// The file mappings that static answers keep from one request to the next,
// under a budget of mapped bytes; private to the brisko transaction.
//
// An entry serves a request only when the status that the request has just
// taken of the name shows the same file unchanged: the same device and
// inode (not replaced), size, modification and status-change times (not
// written, truncated, grown, or given other permissions). A kept mapping
// holds its file open, so no other file can get the same device and inode
// while it lives, and the untouched pages of a private mapping show the
// file's current contents: an entry that matches shows the file as it is.
// An entry whose file or name has changed is dropped at the first request
// that sees the change, so a replaced file's old pages do not stay mapped.
//
// The bytes of the kept mappings never exceed MAPCACHE_BUDGET at any
// moment: a mapping's bytes are reserved before it is made and given back
// only once it has been unmapped. The least recently used entry that no
// request sends from is unmapped first to make room; an entry is never
// unmapped while a request sends from it. Every function is safe to call
// from many threads at once and none waits for another request's send.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Bytes of file mappings kept at most, over all entries: 64 answers of
// 1 MiB. A kept page is a page of the file's page cache, so it costs the
// machine no memory that serving the file does not cost anyway; what the
// budget bounds is what the process holds mapped (its resident file
// pages, 2 KiB of page tables a MiB, and the pages of replaced files that
// an entry keeps from being freed until it is dropped).
inline constexpr size_t MAPCACHE_BUDGET = size_t{64} << 20;
// Files kept at most: each look-up compares every entry under one lock.
inline constexpr int MAPCACHE_ENTRIES = 64;

// What a look-up found. addr: a kept mapping of the file to send from (null
// when there is none); slot: the entry this request now holds, -1 for none.
// With addr null and slot >= 0 the caller maps the file itself and hands the
// mapping over with mapcache_fill (or gives the room back with
// mapcache_cancel); with slot -1 the caller maps the file for this request
// alone, because the budget has no room for it now or the same file's
// mapping is being made by another request.
struct mapcache_ref {
    const void *addr;
    int slot;
};

// Looks up the file of status st, requested by the name filename. May
// unmap entries that no request uses (stale ones, and the least recently
// used ones to make room). Files of size 0 or larger than the budget are
// never kept, but their look-up still drops the entries they make stale.
mapcache_ref mapcache_lookup(const struct stat *st, const char *filename);

// Hands the mapping addr of the file reserved in slot over to the cache;
// the request stays its user. The cache unmaps it when it is replaced.
void mapcache_fill(int slot, void *addr);

// Gives back the room reserved in slot when the file could not be mapped.
void mapcache_cancel(int slot);

// Ends this request's use of slot (from mapcache_lookup or mapcache_fill).
void mapcache_release(int slot);

// True when a and b show the same, unchanged file: the test an entry passes.
bool mapcache_same_status(const struct stat *a, const struct stat *b);

// Bytes the entries hold mapped or reserved now, at most MAPCACHE_BUDGET.
size_t mapcache_bytes();
