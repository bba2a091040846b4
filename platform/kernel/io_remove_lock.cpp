// Remove locks, with the documented count in the lock's common block: it
// starts at 1 (the bias that IoReleaseRemoveLockAndWait drops), every
// acquisition adds one, and the removal waits on the block's event until the
// count reaches 0. As a checked build's tracking block would, the platform
// keeps each lock's outstanding tags beside it, so that it can report what
// Driver Verifier reports: a lock used before it is initialised, a release
// of a tag that holds no acquisition, a removal that did not acquire the
// lock first or that waits twice, and the calls at a level where they are
// not allowed. (An initialisation replaces the tracking: the lock's memory
// may be a new block at an old address.)
#include <map>
#include <mutex>

#include "zx/irql.h"
#include "zx/verifier.h"

namespace {

struct LockState {
    std::multimap<PVOID, PCSTR> tags;  // outstanding acquisitions: tag -> file of the acquire
    bool waited = false;               // IoReleaseRemoveLockAndWait has run
};

std::mutex g_lock;
std::map<PIO_REMOVE_LOCK, LockState>& Locks() {
    static auto* locks = new std::map<PIO_REMOVE_LOCK, LockState>;  // outlives static destruction
    return *locks;
}

// The lock's tracking entry, or null (reported) when it was never
// initialised. g_lock held.
LockState* StateOf(PIO_REMOVE_LOCK lock, const char* routine) {
    auto it = Locks().find(lock);
    if (it != Locks().end()) return &it->second;
    zx::verifier::Report("REMOVE_LOCK_NOT_INITIALIZED", "%s(%p): the remove lock was never initialised", routine,
                         static_cast<void*>(lock));
    return nullptr;
}

// Takes one acquisition of the tag off the lock; false (reported) when the
// tag holds none. g_lock held.
bool TakeTag(PIO_REMOVE_LOCK lock, LockState* state, PVOID tag, const char* routine) {
    auto it = state->tags.find(tag);
    if (it != state->tags.end()) {
        state->tags.erase(it);
        return true;
    }
    zx::verifier::Report("REMOVE_LOCK_RELEASED_WITHOUT_ACQUIRE",
                         "%s(%p, tag %p): the tag holds no acquisition of the remove lock", routine,
                         static_cast<void*>(lock), tag);
    return false;
}

// One acquisition less; the last one lets the removal go on.
void DropCount(PIO_REMOVE_LOCK lock) {
    if (InterlockedDecrement(&lock->Common.IoCount) == 0) KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

EXTERN_C VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG, ULONG, ULONG, ULONG RemlockSize) {
    if (RemlockSize != sizeof(IO_REMOVE_LOCK)) {
        zx::verifier::Report("REMOVE_LOCK_SIZE_MISMATCH", "IoInitializeRemoveLock(%p): size %u, expected %zu",
                             static_cast<void*>(Lock), RemlockSize, sizeof(IO_REMOVE_LOCK));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Locks()[Lock] = LockState{};
    }
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
}

EXTERN_C NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG, ULONG) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAcquireRemoveLock")) return STATUS_DELETE_PENDING;
    std::lock_guard<std::mutex> guard(g_lock);
    LockState* state = StateOf(RemoveLock, "IoAcquireRemoveLock");
    if (!state) return STATUS_DELETE_PENDING;
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (RemoveLock->Common.Removed) {
        DropCount(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    state->tags.emplace(Tag, File);
    return STATUS_SUCCESS;
}

EXTERN_C VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoReleaseRemoveLock")) return;
    std::lock_guard<std::mutex> guard(g_lock);
    LockState* state = StateOf(RemoveLock, "IoReleaseRemoveLock");
    if (!state || !TakeTag(RemoveLock, state, Tag, "IoReleaseRemoveLock")) return;
    DropCount(RemoveLock);
}

EXTERN_C VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait")) return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        LockState* state = StateOf(RemoveLock, "IoReleaseRemoveLockAndWait");
        if (!state) return;
        if (state->waited) {
            zx::verifier::Report("REMOVE_LOCK_WAITED_TWICE", "IoReleaseRemoveLockAndWait(%p) a second time",
                                 static_cast<void*>(RemoveLock));
            return;
        }
        // Without its own acquisition the caller would drop another
        // holder's count and could return while that one is in flight.
        if (!TakeTag(RemoveLock, state, Tag, "IoReleaseRemoveLockAndWait")) return;
        state->waited = true;
        RemoveLock->Common.Removed = TRUE;
        DropCount(RemoveLock);  // the caller's acquisition
        DropCount(RemoveLock);  // the bias
    }
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
