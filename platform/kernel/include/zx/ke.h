// The kernel's own view of threads, DPC queues and timers, shared between the
// IRQL/DPC, dispatcher, clock and thread parts of the platform kernel.
#pragma once

#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A thread object. It starts with a DISPATCHER_HEADER, so it can be waited
// on: it is signalled when the thread ends. The body lives in an object of
// type PsThreadType; its delete procedure runs the destructor.
struct _KTHREAD {
    DISPATCHER_HEADER Header;

    // Identity.
    HANDLE id = nullptr;         // PsGetCurrentThreadId
    bool systemThread = false;   // started by PsCreateSystemThread
    std::atomic<KPRIORITY> priority{8};

    // Wait state, guarded by the dispatcher lock. While `waiting`, the wait
    // blocks of the current wait are linked into the objects' wait lists.
    std::condition_variable wake;
    bool waiting = false;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    PKWAIT_BLOCK waitBlocks = nullptr;
    ULONG waitCount = 0;
    WAIT_TYPE waitType = WaitAny;
    uint64_t waitSerial = 0;  // names the current timed wait for its time-out
    KWAIT_BLOCK builtinWaitBlocks[THREAD_WAIT_OBJECTS] = {};

    // DPCs queued on this thread (its "processor"), guarded by the DPC lock.
    LIST_ENTRY dpcQueue;

    // Spin locks the thread holds, in order of acquisition (owner only), and
    // the one it is spinning for (null when none).
    std::vector<PKSPIN_LOCK> heldSpinLocks;
    std::atomic<PKSPIN_LOCK> spinningFor{nullptr};

    _KTHREAD();
};

namespace zx::ke {

// The calling thread's object, or null when none was made for it yet.
PKTHREAD CurrentThreadIfAny();

// The lock-order check (lock_order.cpp): called as a thread that holds
// `held` takes `taken`, and when a lock is initialised.
void NoteSpinLockOrder(const std::vector<PKSPIN_LOCK>& held, PKSPIN_LOCK taken);
void ForgetSpinLockOrder(PKSPIN_LOCK lock);

// Queues a DPC on the given thread without running it (the caller is at
// DISPATCH_LEVEL or holds the dispatcher lock). FALSE when already queued.
BOOLEAN InsertDpcOn(PKTHREAD thread, PKDPC dpc, PVOID argument1, PVOID argument2);

// Whether the calling thread holds the spin lock.
bool HoldsSpinLock(PKSPIN_LOCK lock);

// Whether `waiter` is spinning for a lock that `holder` holds, directly or
// through threads that each spin for a lock the next one holds.
bool SpinsForLockOf(PKTHREAD waiter, PKTHREAD holder);

// Marks a dispatcher object signalled and releases the waits it satisfies
// (thread objects at their end).
void SignalObject(DISPATCHER_HEADER* header);

// At a clock interrupt at `now` (the advancing thread is at DISPATCH_LEVEL):
// signals every set timer due at or before now and queues its DPC on the
// calling thread.
void ExpireTimers(uint64_t now);

// Whether every one of the threads is blocked in a wait that nothing has
// satisfied yet, all looked at in one moment (under the dispatcher lock).
bool AllWaiting(const std::vector<PKTHREAD>& threads);

// Number of wait blocks linked to the object: threads waiting on it now.
size_t WaitersOf(DISPATCHER_HEADER* header);

// Set timers whose KTIMER lies in [begin, begin + size), taken off the timer
// list (as KeCancelTimer would), and queued DPCs whose KDPC lies there, taken
// off their queue: for the checks at a pool free and at driver unload, which
// report each one.
std::vector<PKTIMER> TakeSetTimersWithin(const void* begin, size_t size);
std::vector<PKDPC> TakeQueuedDpcsWithin(const void* begin, size_t size);

// Memory that is being freed must hold no set timer and no queued DPC (bug
// check TIMER_OR_DPC_INVALID on Windows): each one found is reported, naming
// the routine and the memory, and taken off its list, so the platform never
// reaches freed memory through it.
// `describe` names the memory; it is called only when there is something to
// report.
void CheckNoTimerOrDpcIn(const void* begin, size_t size, const char* routine,
                         const std::function<std::string()>& describe);

// Forgets every set timer (between tests).
void ForgetTimersForTest();

// Thread bookkeeping at the end of a thread: the checks of
// CheckCurrentThreadClean, then the object is signalled.
void EndCurrentThread(const char* where);

}  // namespace zx::ke
