// A fixed set of named worker threads that run queued jobs in FIFO order.
//
// Failure convention: operations print their own failures on standard error
// as "<operation>(): <text>" and return null or -1.
//
// SIGUSR1 is reserved for pausing the workers. Its handler is installed
// process-wide without SA_RESTART, so a blocking call inside a job can fail
// with EINTR and jobs restart such calls. No thread is ever held while it
// owns one of the pool's locks: a pause that reaches a thread inside a pool
// call (or a worker between jobs) is only noted, and the thread holds as
// soon as it leaves that section.
#pragma once

// Handle of a pool; callers never look inside.
typedef struct thpool_ *threadpool;

// Starts num_threads workers (a negative count means 0), named "thpool-0",
// "thpool-1", ... When it returns, every worker is alive and can be paused.
// Returns null, with nothing left running or allocated, when the pool or one
// of its workers cannot be made.
threadpool thpool_init(int num_threads);

// Queues function_p(arg_p) behind every job already queued. Never waits for
// a worker. Returns 0, or -1 when the job record cannot be allocated (nothing
// is queued and arg_p stays the caller's). The pool never frees arg_p.
int thpool_add_work(threadpool thpool_p, void (*function_p)(void *), void *arg_p);

// Blocks until the queue is empty and no worker runs a job. Returns at once
// on a pool that has never had work. One waiter at a time; never on a pool
// that cannot drain its queue (no workers, or paused).
void thpool_wait(threadpool thpool_p);

// Asks every worker to hold where it stands: a worker inside a job holds
// there, one waiting for work holds as soon as it is woken, before it takes a
// job. Returns without waiting for them to stop.
void thpool_pause(threadpool thpool_p);

// Releases every worker that a preceding pause reached, within about a
// second, also those whose pause signal arrives only after this call. Pools
// share the hold flag: this releases the workers of every pool.
void thpool_resume(threadpool thpool_p);

// Ends all workers and frees the pool: waits for running jobs to return,
// frees queued jobs unrun (their arguments are left alone). Null is allowed.
// A paused pool is resumed first by the caller. Returns within about a
// second of the last running job's end. Pools share the keep-alive flag:
// destroying one also ends the workers of any other pool as they next wake,
// so a program makes one pool.
void thpool_destroy(threadpool thpool_p);

// Number of workers running a job right now.
int thpool_num_threads_working(threadpool thpool_p);
