// IRQL per thread, spin locks and DPC queues. Each thread is its own
// "processor": a DPC runs on the thread that queued it, at once when that
// thread is below DISPATCH_LEVEL, otherwise when it lowers its IRQL below
// DISPATCH_LEVEL.
#include <wdm.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "zx/irql.h"
#include "zx/ke.h"
#include "zx/object.h"
#include "zx/verifier.h"

namespace {

// Thread-local, so a thread reads and changes its own level without a lock; no other thread can
// see it.
thread_local KIRQL t_irql = PASSIVE_LEVEL;

// The DPC lock guards every thread's DPC queue and the flush bookkeeping.
// Each queued or running DPC holds a ticket; KeFlushQueuedDpcs waits until
// no ticket older than its call is left.
std::mutex& g_dpcLock = *new std::mutex;
// Notified whenever tickets leave g_outstandingTickets; KeFlushQueuedDpcs waits on it under
// g_dpcLock.
std::condition_variable& g_dpcDone = *new std::condition_variable;
uint64_t g_nextTicket = 1;
// Never destroyed: a thread that ends as the program exits still reaches
// them after the program's static objects have started to go.
std::unordered_map<PKDPC, uint64_t>& g_queuedTickets = *new std::unordered_map<PKDPC, uint64_t>;
// A ticket stays here until its routine has returned or its DPC was taken off the queue, while
// g_queuedTickets loses it as the routine starts. That gap is how a flush sees running routines.
// The set is ordered, so begin() is the oldest ticket.
std::set<uint64_t>& g_outstandingTickets = *new std::set<uint64_t>;

// Expects t_irql to be DISPATCH_LEVEL already. g_dpcLock is dropped around each routine, so a
// routine may queue or remove DPCs; what it queues on this thread runs in the same loop before the
// function returns.
void RunQueuedDpcs(PKTHREAD thread) {
    for (;;) {
        PKDPC dpc;
        uint64_t ticket;
        PKDEFERRED_ROUTINE routine;
        PVOID context, argument1, argument2;
        {
            std::lock_guard<std::mutex> guard(g_dpcLock);
            if (IsListEmpty(&thread->dpcQueue)) return;
            dpc = CONTAINING_RECORD(RemoveHeadList(&thread->dpcQueue), KDPC, DpcListEntry);
            // Null means "not queued" to InsertDpcOn, so from here on the routine or another
            // thread can queue the DPC again.
            dpc->DpcData = nullptr;
            auto it = g_queuedTickets.find(dpc);
            ticket = it->second;
            g_queuedTickets.erase(it);
            // Copied under the lock, because a requeue by another thread may overwrite the
            // arguments as soon as the lock is released.
            routine = dpc->DeferredRoutine;
            context = dpc->DeferredContext;
            argument1 = dpc->SystemArgument1;
            argument2 = dpc->SystemArgument2;
        }
        // The routine may free or requeue the DPC: it is not touched after.
        routine(dpc, context, argument1, argument2);
        if (t_irql != DISPATCH_LEVEL) {
            zx::verifier::Report("IRQL_NOT_DISPATCH_LEVEL_AFTER_DPC", "DPC routine %p returned at IRQL %u",
                                 reinterpret_cast<void*>(routine), t_irql);
            // Puts the level back so that the next DPC in the queue still starts at
            // DISPATCH_LEVEL.
            t_irql = DISPATCH_LEVEL;
        }
        std::lock_guard<std::mutex> guard(g_dpcLock);
        // Retired after the routine has returned; doing it at dequeue would let a flush finish
        // while the routine still runs.
        g_outstandingTickets.erase(ticket);
        g_dpcDone.notify_all();
    }
}

// Lowers the calling thread to `level`, running its queued DPCs at
// DISPATCH_LEVEL first when `level` is below DISPATCH_LEVEL.
void LowerTo(KIRQL level) {
    if (level < DISPATCH_LEVEL) {
        // Without a thread object there is no DPC queue to drain, and only the level changes.
        if (PKTHREAD thread = zx::ke::CurrentThreadIfAny()) {
            t_irql = DISPATCH_LEVEL;
            RunQueuedDpcs(thread);
        }
    }
    // Set last: during the drain the thread has to stay at DISPATCH_LEVEL, or a DPC queued by a
    // routine would start nested inside it.
    t_irql = level;
}

// Marks a lock word as held. It shares the word with the owner's address, which must therefore be
// even: a thread object at 0x1000 gives the value 0x1001, and a free lock is 0.
constexpr ULONG_PTR kHeldBit = 1;

ULONG_PTR OwnerValue(PKTHREAD thread) { return reinterpret_cast<ULONG_PTR>(thread) | kHeldBit; }

// Asks the object manager about the address instead of reading through it, since the word may be
// arbitrary memory. This takes the object manager's lock, so it must not be called with that lock
// held.
bool IsOwnerValue(ULONG_PTR value) {
    if (!(value & kHeldBit)) return false;
    void* thread = reinterpret_cast<void*>(value & ~kHeldBit);
    return zx::ob::IsObject(thread) && zx::ob::TypeOf(thread) == *PsThreadType;
}

// Takes the lock for the calling thread (already at DISPATCH_LEVEL or above);
// false when the thread holds it already.
bool TakeSpinLock(PKSPIN_LOCK lock, const char* routine) {
    PKTHREAD self = KeGetCurrentThread();
    const ULONG_PTR mine = OwnerValue(self);
    // No race here: this thread alone stores its own value, so a match means that it holds the
    // lock and spinning would never end.
    if (__atomic_load_n(lock, __ATOMIC_ACQUIRE) == mine) {
        zx::verifier::Report("SPIN_LOCK_ALREADY_OWNED", "%s: spin lock %p is already held by this thread", routine,
                             static_cast<void*>(lock));
        return false;
    }
    bool ownerChecked = false;
    for (;;) {
        ULONG_PTR expected = 0;
        // The acquire order pairs with the release store in GiveSpinLock, so the new holder sees
        // what the previous one wrote under the lock.
        if (__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        // A held lock carries its owner's thread object; anything else is
        // storage that KeInitializeSpinLock never ran on (fresh pool holds
        // the fill pattern). Checked once, and only when the value stays.
        if (!ownerChecked) {
            ownerChecked = true;
            // The second load tells a stable value from one that changed meanwhile. A changed
            // value means the lock is in use, for example released between the exchange and the
            // check.
            if (!IsOwnerValue(expected) && __atomic_load_n(lock, __ATOMIC_ACQUIRE) == expected) {
                zx::verifier::Report("SPIN_LOCK_NOT_INITIALIZED",
                                     "%s: spin lock %p holds %#llx, which no KeInitializeSpinLock left there",
                                     routine, static_cast<void*>(lock), static_cast<unsigned long long>(expected));
                return false;
            }
            // Published after a failed attempt, so an uncontended acquisition skips it.
            // SpinsForLockOf reads it from other threads.
            self->spinningFor.store(lock);
        }
        // The holder is another host thread and may need this processor to reach its release.
        std::this_thread::yield();
    }
    self->spinningFor.store(nullptr);
    // Comes before the push, so that the list passed holds just the locks taken earlier.
    zx::ke::NoteSpinLockOrder(self->heldSpinLocks, lock);
    self->heldSpinLocks.push_back(lock);
    return true;
}

// Gives the lock back; false (and the lock untouched) when the calling thread
// does not hold it.
bool GiveSpinLock(PKSPIN_LOCK lock, const char* routine) {
    PKTHREAD self = KeGetCurrentThread();
    const ULONG_PTR value = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    if (value != OwnerValue(self)) {
        zx::verifier::Report("SPIN_LOCK_NOT_OWNED", "%s: spin lock %p is not held by this thread (value %#lx)", routine,
                             static_cast<void*>(lock), static_cast<unsigned long>(value));
        return false;
    }
    auto& held = self->heldSpinLocks;
    // Searches from the newest acquisition backwards. A reverse iterator's base() lies one element
    // further on, so next(it).base() is the forward iterator to the element found: for the last
    // element, end() - 1.
    auto it = std::find(held.rbegin(), held.rend(), lock);
    if (it != held.rend()) held.erase(std::next(it).base());
    // The release order makes everything written under the lock visible to the next holder.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    return true;
}

}  // namespace

namespace zx::ke {

// Reports and returns false when the level is too high; the callers then give up before touching
// any state.
bool RequireIrqlAtMost(KIRQL max, const char* routine) {
    if (t_irql <= max) return true;
    verifier::Report("IRQL_NOT_LESS_OR_EQUAL", "%s called at IRQL %u (at most %u allowed)", routine, t_irql, max);
    return false;
}

// Answers for the calling thread only; a lock held by another thread gives false.
bool HoldsSpinLock(PKSPIN_LOCK lock) {
    PKTHREAD self = CurrentThreadIfAny();
    return self != nullptr && __atomic_load_n(lock, __ATOMIC_ACQUIRE) == OwnerValue(self);
}

// Follows waiter to lock to owner, and on to the lock that owner spins for. If A spins for a lock
// of B, and B for a lock of C, then (A, C) is true in the second step. The chain is read without a
// common lock, so it is a snapshot that can change at once.
bool SpinsForLockOf(PKTHREAD waiter, PKTHREAD holder) {
    // A chain longer than the threads that can hold locks at once is stale.
    for (int step = 0; step < 64 && waiter; ++step) {
        PKSPIN_LOCK lock = waiter->spinningFor.load();
        if (!lock) return false;
        const ULONG_PTR value = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
        if (!IsOwnerValue(value)) return false;
        PKTHREAD owner = reinterpret_cast<PKTHREAD>(value & ~kHeldBit);
        if (owner == holder) return true;
        waiter = owner;
    }
    return false;
}

// Only queues; KeInsertQueueDpc does the running. On another thread's queue the DPC waits until
// that thread next drains it. A DPC already queued on any thread gives FALSE and keeps its first
// arguments.
BOOLEAN InsertDpcOn(PKTHREAD thread, PKDPC dpc, PVOID argument1, PVOID argument2) {
    std::lock_guard<std::mutex> guard(g_dpcLock);
    if (dpc->DpcData != nullptr) return FALSE;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = thread;
    // High importance goes to the head, so two such DPCs queued one after the other run in reverse
    // order.
    if (dpc->Importance == HighImportance)
        InsertHeadList(&thread->dpcQueue, &dpc->DpcListEntry);
    else
        InsertTailList(&thread->dpcQueue, &dpc->DpcListEntry);
    const uint64_t ticket = g_nextTicket++;
    g_queuedTickets[dpc] = ticket;
    g_outstandingTickets.insert(ticket);
    return TRUE;
}

// Unqueues every DPC whose KDPC starts in [begin, begin + size), on any thread's queue, and
// returns them. A DPC whose routine is already running is no longer in g_queuedTickets and is not
// found.
std::vector<PKDPC> TakeQueuedDpcsWithin(const void* begin, size_t size) {
    const auto low = reinterpret_cast<uintptr_t>(begin);
    std::vector<PKDPC> taken;
    std::lock_guard<std::mutex> guard(g_dpcLock);
    for (auto it = g_queuedTickets.begin(); it != g_queuedTickets.end();) {
        PKDPC dpc = it->first;
        // One unsigned comparison tests both ends. With low 0x1000 and size 0x100, 0x10F0 gives
        // 0xF0 and is inside, 0x1100 gives 0x100 and is outside, and 0x0FF0 wraps to a huge value
        // and is outside.
        if (reinterpret_cast<uintptr_t>(dpc) - low >= size) {
            ++it;
            continue;
        }
        RemoveEntryList(&dpc->DpcListEntry);
        dpc->DpcData = nullptr;
        g_outstandingTickets.erase(it->second);
        it = g_queuedTickets.erase(it);
        taken.push_back(dpc);
    }
    // A flush may be waiting for just the tickets dropped here.
    if (!taken.empty()) g_dpcDone.notify_all();
    return taken;
}

}  // namespace zx::ke

namespace zx::thread {

// Reports what the thread left behind and then repairs it: locks are freed so that other threads
// do not spin for them forever, and the level is lowered so that DPCs still queued get to run.
void CheckCurrentThreadClean(const char* where) {
    if (PKTHREAD thread = ke::CurrentThreadIfAny()) {
        for (PKSPIN_LOCK lock : thread->heldSpinLocks) {
            verifier::Report("SPIN_LOCK_HELD_AT_THREAD_EXIT", "%s: spin lock %p is still held", where,
                             static_cast<void*>(lock));
            // Written directly, because GiveSpinLock would erase from the list this loop walks.
            __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
        }
        thread->heldSpinLocks.clear();
    }
    if (t_irql != PASSIVE_LEVEL) {
        verifier::Report("IRQL_NOT_PASSIVE_AT_THREAD_EXIT", "%s: the thread is at IRQL %u", where, t_irql);
        LowerTo(PASSIVE_LEVEL);
    }
}

}  // namespace zx::thread

// ---------------------------------------------------------------------------
// IRQL

EXTERN_C KIRQL NTAPI KeGetCurrentIrql(void) { return t_irql; }

// *OldIrql is filled in even when the raise is refused, so the caller's matching KeLowerIrql still
// gets the unchanged level. Raising to the current level is allowed.
EXTERN_C VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    *OldIrql = t_irql;
    if (NewIrql < t_irql) {
        zx::verifier::Report("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to %u from the higher IRQL %u", NewIrql, t_irql);
        return;
    }
    t_irql = NewIrql;
}

EXTERN_C VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > t_irql) {
        zx::verifier::Report("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to %u from the lower IRQL %u", NewIrql, t_irql);
        return;
    }
    // Lowering to the current level is allowed too, and below DISPATCH_LEVEL it still drains the
    // queue, which may hold DPCs that InsertDpcOn put there from another thread.
    LowerTo(NewIrql);
}

EXTERN_C KIRQL NTAPI KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---------------------------------------------------------------------------
// Spin locks

EXTERN_C VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    // The address may have belonged to an earlier lock, whose remembered order must not count
    // against this one.
    zx::ke::ForgetSpinLockOrder(SpinLock);
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

EXTERN_C KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    const KIRQL old = t_irql;
    // Above DISPATCH_LEVEL the call is reported and the level kept, since an acquisition must not
    // lower it; the lock is still attempted.
    if (old > DISPATCH_LEVEL)
        zx::verifier::Report("IRQL_NOT_LESS_OR_EQUAL", "KeAcquireSpinLockRaiseToDpc called at IRQL %u", old);
    else
        t_irql = DISPATCH_LEVEL;
    TakeSpinLock(SpinLock, "KeAcquireSpinLockRaiseToDpc");
    return old;
}

EXTERN_C VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // The lock goes before the level drops: KeLowerIrql may run queued DPCs on this same thread,
    // and one that takes this lock would find it already owned.
    GiveSpinLock(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

EXTERN_C VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (t_irql < DISPATCH_LEVEL)
        zx::verifier::Report("IRQL_NOT_GREATER_OR_EQUAL", "KeAcquireSpinLockAtDpcLevel called at IRQL %u", t_irql);
    TakeSpinLock(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

EXTERN_C VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    // The level stays as it is, so DPCs queued under the lock wait until the thread lowers its
    // IRQL.
    GiveSpinLock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

// ---------------------------------------------------------------------------
// DPCs

EXTERN_C VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = 19;  // DpcObject
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    // Makes the DPC insertable. It must not be queued at this point, since its list links are
    // overwritten without unlinking it.
    Dpc->DpcData = nullptr;
}

EXTERN_C BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    PKTHREAD self = KeGetCurrentThread();
    if (!zx::ke::InsertDpcOn(self, Dpc, SystemArgument1, SystemArgument2)) return FALSE;
    // Below DISPATCH_LEVEL the queue is drained here, older entries included, before the call
    // returns. At DISPATCH_LEVEL or above the DPC stays queued until the thread lowers its IRQL.
    if (t_irql < DISPATCH_LEVEL) {
        const KIRQL old = t_irql;
        t_irql = DISPATCH_LEVEL;
        LowerTo(old);
    }
    return TRUE;
}

EXTERN_C BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    std::lock_guard<std::mutex> guard(g_dpcLock);
    // True also while the routine runs, so FALSE does not mean that the routine has finished;
    // KeFlushQueuedDpcs waits for that.
    if (Dpc->DpcData == nullptr) return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    auto it = g_queuedTickets.find(Dpc);
    g_outstandingTickets.erase(it->second);
    g_queuedTickets.erase(it);
    g_dpcDone.notify_all();
    return TRUE;
}

EXTERN_C VOID NTAPI KeFlushQueuedDpcs(void) {
    // At DISPATCH_LEVEL the thread's own queued DPCs could not run, and the wait below would never
    // end.
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs")) return;
    std::unique_lock<std::mutex> lock(g_dpcLock);
    // Tickets issued from here on are not waited for, so DPCs that keep requeuing cannot hold the
    // flush up. With before at 8 and tickets {5, 9} outstanding, it waits for 5 and returns
    // although 9 is still there.
    const uint64_t before = g_nextTicket;
    g_dpcDone.wait(lock, [&] { return g_outstandingTickets.empty() || *g_outstandingTickets.begin() >= before; });
}
