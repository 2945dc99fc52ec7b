// Threads of the system: created, waited for and (in the only way Linux allows)
// given up.
#pragma once
#include <cstdint>

struct ThreadHandle; // opaque; freed with ThreadClose

typedef uint32_t (*ThreadRoutine)(void* parameter);

// Starts routine(parameter) on a new thread with the default stack size. The thread's
// kernel id (as crash reports and logs show it) goes to *threadId when given.
// NULL when the thread cannot be created.
ThreadHandle* ThreadCreate(ThreadRoutine routine, void* parameter, uint32_t* threadId);

// Runs routine(parameter) detached on a parked pool thread, or on a new one when none
// is parked; a pool thread parks for a while after its routine returns and comes back
// with the priority it had before. The thread's kernel id goes to *threadId when given.
// 0 when no thread could be had.
typedef void (*PoolRoutine)(void* parameter);
int ThreadPoolRun(PoolRoutine routine, void* parameter, uint32_t* threadId);

// Ends the parked pool threads and waits up to ms until every pool thread but the
// caller's own has ended (running routines finish first). 1 when all have ended. A
// module that is unloaded afterwards must call this first.
int ThreadPoolDrain(uint32_t ms);

// Keeps pool threads for count routines at a time beyond those running when it is
// called: spares are made ahead by a thread of the pool's own until the threads running
// routines and the parked ones reach that many, so handing out work never waits for a
// thread to be created. A spare taken is not replaced while its routine runs, beyond a
// sixteenth of count kept parked for routines that overlap their successors. 0 (the
// default) keeps none. A drain ends the spares too; the next routine run makes them again.
void ThreadPoolReserve(int count);

// Pool threads parked now, waiting for a routine.
int ThreadPoolParked();

// A thread cannot be ended from outside without corrupting the process, so this marks
// it abandoned, raises the server's restart request and returns 1 (0 for NULL). The
// thread itself keeps running until the process ends for the restart.
int ThreadKill(ThreadHandle* handle);

// 1 when the thread has ended already or ends within ms; 0 for NULL or after ms.
int ThreadWaitEnd(ThreadHandle* handle, uint32_t ms);

// Gives up the handle (the thread runs on unaffected); NULL is ignored.
void ThreadClose(ThreadHandle* handle);

// Kernel id of the thread, its routine's result once ended, whether it was abandoned.
uint32_t ThreadId(const ThreadHandle* handle);
int ThreadExitCode(ThreadHandle* handle, uint32_t* code);
int ThreadIsAbandoned(const ThreadHandle* handle);

// Kernel id of the calling thread.
uint32_t ThreadCurrentId();
