// Critical sections: a lock with an owner and a recursion count, so the
// owner may enter again (and must leave as often). A thread that finds the
// section owned by another waits on the section's synchronization event
// through the user-mode wait, so it counts as blocked in a wait like any
// other waiting thread of the machine.
#include <cstdlib>
#include <mutex>

#include "win32_private.h"
#include "zx/verifier.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

namespace {

struct SectionState {
    std::mutex lock;
    KEVENT released;
    DWORD owner = 0;
    LONG recursion = 0;
    LONG waiters = 0;
};

SectionState* StateOf(LPCRITICAL_SECTION section, const char* routine) {
    auto* state = section ? static_cast<SectionState*>(section->LockSemaphore) : nullptr;
    if (!state) {
        zx::verifier::Report("CRITICAL_SECTION_NOT_INITIALIZED", "%s on a critical section that is not initialised",
                             routine);
        std::abort();
    }
    return state;
}

void Publish(LPCRITICAL_SECTION section, const SectionState& state) {
    section->RecursionCount = state.recursion;
    section->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(state.owner));
    section->LockCount = state.waiters;
}

}  // namespace

EXTERN_C void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    auto* state = new SectionState;
    KeInitializeEvent(&state->released, SynchronizationEvent, FALSE);
    *lpCriticalSection = RTL_CRITICAL_SECTION{};
    lpCriticalSection->LockSemaphore = state;
}

EXTERN_C BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    SectionState* state = StateOf(lpCriticalSection, "TryEnterCriticalSection");
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->owner != 0 && state->owner != self) return FALSE;
    state->owner = self;
    ++state->recursion;
    Publish(lpCriticalSection, *state);
    return TRUE;
}

EXTERN_C void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    SectionState* state = StateOf(lpCriticalSection, "EnterCriticalSection");
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> guard(state->lock);
    while (state->owner != 0 && state->owner != self) {
        ++state->waiters;
        guard.unlock();
        PVOID object = &state->released;
        WaitObjects(1, &object, WaitAny, INFINITE);
        guard.lock();
        --state->waiters;
    }
    state->owner = self;
    ++state->recursion;
    Publish(lpCriticalSection, *state);
}

EXTERN_C void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    SectionState* state = StateOf(lpCriticalSection, "LeaveCriticalSection");
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->owner != GetCurrentThreadId() || state->recursion <= 0) {
        zx::verifier::Report("CRITICAL_SECTION_LEFT_BY_NON_OWNER",
                             "LeaveCriticalSection by thread %u, which does not own the section", GetCurrentThreadId());
        return;
    }
    if (--state->recursion == 0) {
        state->owner = 0;
        // The event stays set until a waiter takes it, so a waiter that has
        // not begun its wait yet is not missed.
        if (state->waiters > 0) KeSetEvent(&state->released, IO_NO_INCREMENT, FALSE);
    }
    Publish(lpCriticalSection, *state);
}

EXTERN_C void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    SectionState* state = StateOf(lpCriticalSection, "DeleteCriticalSection");
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->owner != 0 && state->owner != GetCurrentThreadId())
            zx::verifier::Report("CRITICAL_SECTION_DELETED_WHILE_OWNED",
                                 "DeleteCriticalSection while thread %u owns the section", state->owner);
    }
    delete state;
    lpCriticalSection->LockSemaphore = nullptr;
}
