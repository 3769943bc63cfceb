// Task line: a bounded first-in, first-out ring of accepted connections
// between one accepting thread and a fixed set of worker threads.
//
// No operation returns a status. task_line_init ends the process with a
// message on standard error when the line cannot be made, since its only
// user cannot run without it; the others cannot fail once it has succeeded.
#pragma once

#include <semaphore.h>

// One queued connection, copied by value into and out of the line. The
// connected socket belongs to whoever holds the task: the inserter before the
// insert, the remover after the remove.
struct task_t {
    int conn_sock;
    int hit;
};

// The filled slots run from outpos forward, wrapping at cnt, to just before
// inpos; inpos equals outpos both when the line is empty and when it is full,
// and avail and ready tell the two apart. taskp, inpos and outpos are guarded
// by mutex; cnt is fixed after init.
struct task_line_t {
    task_t *taskp;
    int cnt;
    int inpos;
    int outpos;
    sem_t mutex;  // binary lock, 1 when free
    sem_t avail;  // empty slots
    sem_t ready;  // filled slots
};

// Makes a line of n slots (n at least 1) in *tlp, which the caller owns; the
// line owns its slot array. On failure (n below 1, no memory, no semaphore)
// prints why on standard error and exits with status 1.
void task_line_init(task_line_t *tlp, int n);

// Frees the slots and semaphores; no thread may be using the line. Tasks
// still queued are dropped without closing their sockets.
void task_line_deinit(task_line_t *tlp);

// Appends item; blocks while the line is full. Safe from any thread.
void task_insert(task_line_t *tlp, task_t item);

// Takes the oldest task; blocks while the line is empty. Safe from any
// thread: each task goes to exactly one remover, in insertion order.
task_t task_remove(task_line_t *tlp);
