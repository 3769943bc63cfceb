// Private parts of the thread pool: the binary semaphore and the job queue.
// Only thpool.cpp and its unit tests include this header.
//
// Nothing here prints except bsem_init, which ends the process on a value
// other than 0 or 1. None of these operations defers a pause itself: the pool
// calls them only inside its sections, where a SIGUSR1 that arrives is noted
// and the hold waits for the section's end, so that a pause never holds a
// thread while it owns one of these locks.
#pragma once

#include <pthread.h>

#include <atomic>

// Binary semaphore: v is always 0 or 1 and is guarded by mutex.
struct bsem {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int v;
};

// One unit of queued work, allocated with malloc; whoever ends up owning it
// (the worker that pulled it, or jobqueue_clear) frees it with free. prev
// points to the job queued right after this one (towards the rear), null for
// the rear job.
struct job {
    job *prev;
    void (*function)(void *arg);
    void *arg;  // never read or freed by the queue
};

// FIFO of jobs. rwmutex (a plain exclusive mutex) guards front, rear and the
// writes of len; len is atomic because the pool's wait reads it without
// rwmutex. Lock order: rwmutex, then has_jobs->mutex; never the other way.
struct jobqueue {
    pthread_mutex_t rwmutex;
    job *front;      // oldest job, pulled next; null when empty
    job *rear;       // newest job; null when empty
    bsem *has_jobs;  // owned by the queue; posted while a job may wait
    std::atomic<int> len;
};

// Makes *bsem_p with value 0 or 1; any other value writes
// "bsem_init(): Binary semaphore can take only values 1 or 0" on standard
// error and ends the process with status 1.
void bsem_init(bsem *bsem_p, int value);
// Back to 0 with a fresh mutex and condition variable. No thread may be
// using the semaphore.
void bsem_reset(bsem *bsem_p);
// Sets the value to 1 and wakes at most one waiter; posts do not accumulate.
void bsem_post(bsem *bsem_p);
// Sets the value to 1 and wakes every waiter; the first to run again takes
// the value, so exactly one waiter gets through.
void bsem_post_all(bsem *bsem_p);
// Blocks until the value is 1, then sets it to 0.
void bsem_wait(bsem *bsem_p);

// Empty queue with has_jobs at 0. Returns 0, or -1 (nothing to free) when
// has_jobs cannot be allocated.
int jobqueue_init(jobqueue *jobqueue_p);
// Appends newjob (function and arg filled in by the caller; the queue owns
// the record from here) and posts has_jobs.
void jobqueue_push(jobqueue *jobqueue_p, job *newjob);
// Removes and returns the front job, now the caller's to free, or null when
// the queue is empty. Posts has_jobs when jobs remain behind it.
job *jobqueue_pull(jobqueue *jobqueue_p);
// Frees every queued job unrun (args untouched) and resets has_jobs to 0.
// Only while no other thread uses the queue.
void jobqueue_clear(jobqueue *jobqueue_p);
// Clears the queue and frees has_jobs; the queue is unusable afterwards.
void jobqueue_destroy(jobqueue *jobqueue_p);
