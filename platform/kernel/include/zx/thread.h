// System threads and per-thread kernel state, for the machine's unload report
// and the test program.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace zx::thread {

// Threads started with PsCreateSystemThread that have not ended yet: a thread
// ends (and its object is signalled) after its start routine returned or it
// called PsTerminateSystemThread.
size_t RunningSystemThreads();

// Makes every system thread pause for this much wall time between the return
// of its start routine and its end, as a thread preempted on its way out
// would (0, the default: no pause). A driver that takes an event its thread
// sets for the thread's end is then caught every time.
void DelayThreadEndsForTest(unsigned realMilliseconds);

// Waits up to realMilliseconds of wall-clock time for every system thread to
// end; true when none is left running.
bool WaitForSystemThreads(unsigned realMilliseconds);

// Waits until every system thread has run its last step on the platform
// (after its object was signalled it still drops its own reference). For the
// end of a program, before its static objects are destroyed; false when some
// were still on their way after realMilliseconds of wall time.
bool WaitForThreadsToFinish(unsigned realMilliseconds);

// Runs `work` on a new native thread and returns once it has returned or is
// spinning for a spin lock the calling thread holds (directly or through a
// chain of spinning threads): a test puts a concurrent step (a cancel)
// between two steps of a driver's path this way, whether or not the path
// holds a lock the step needs. The caller joins the thread.
std::thread RunBeside(std::function<void()> work);

// Reports IRQL_NOT_PASSIVE_AT_THREAD_EXIT when the calling thread runs above
// PASSIVE_LEVEL and SPIN_LOCK_HELD_AT_THREAD_EXIT for each spin lock it holds,
// naming `where`. The thread is then brought back to a clean state (its locks
// released, IRQL lowered to PASSIVE_LEVEL, which runs its queued DPCs) so that
// one faulty caller does not break the next.
void CheckCurrentThreadClean(const char* where);

}  // namespace zx::thread
