// Thread stacks owned by a server and reused from one connection's thread to
// the next, so that a new thread finds its stack pages already resident
// instead of having them released when a thread ends and faulted back in for
// the next one.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

// For a server with a thread per connection: at most as many stacks as
// threads the kernel gives one process by default; of the stacks of ended
// threads, enough stay mapped for a busy server, and a burst beyond that is
// unmapped again.
inline constexpr int STACK_POOL_MAX_STACKS = 32768;
inline constexpr int STACK_POOL_KEPT_STACKS = 256;

// Invariant: a stack is handed to a new thread only once the thread that ran
// on it last no longer exists. A thread gives its stack back as the last act
// of its start routine, but it goes on running on that stack through the C
// library's thread exit; the pool therefore keeps the giver's thread id and
// takes the stack again only when the kernel no longer knows that thread in
// this process. A reused thread id only makes a stack look busy for longer,
// never free too early.
struct stack_pool_slot;

struct stack_pool_t {
    pid_t pid;               // the process of the pool's threads; set once
    pthread_mutex_t lock;    // guards everything below
    size_t stack_size;       // usable bytes of each stack, above its guard
    size_t guard_size;       // inaccessible bytes below each stack
    int capacity;            // most stacks mapped at once
    int keep;                // most given-back stacks kept mapped
    stack_pool_slot *slots;  // capacity slots
    int *given_back;         // ring of slots given back, oldest first
    int head;                // index of the oldest in given_back
    int count;               // slots in given_back
    int used;                // slots below this have had a stack
    int *unmapped;           // slots below used with no stack mapped now
    int nunmapped;
};

// Sets up a pool of at most capacity stacks of stack_size bytes each (rounded
// up to whole pages), each with a guard page below it; of the stacks given
// back, at most keep stay mapped. Maps no stack yet. The pool serves the
// calling process only, not a child made by fork. Returns 0, or -1 with
// errno set.
int stack_pool_init(stack_pool_t *pool, int capacity, int keep, size_t stack_size);

// Starts a thread that runs start(arg) on a stack of the pool and gives the
// stack back when start returns. The thread is joinable as with default
// attributes; the start routine may detach itself. Returns 0, or an error
// number as pthread_create does: EAGAIN when every stack is taken by a live
// thread and no further one may be mapped, the mapping's error when a new
// stack cannot be mapped. On an error no thread runs and arg stays the
// caller's.
int stack_pool_start(stack_pool_t *pool, pthread_t *tid, void *(*start)(void *), void *arg);

// Unmaps every stack and releases the pool's own memory. No thread started
// from the pool may still exist.
void stack_pool_destroy(stack_pool_t *pool);
