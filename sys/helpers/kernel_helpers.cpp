#include "helpers/kernel_helpers.h"

void CSpinLockGuard::Acquire() {
    if (held) return;
    oldIrql = KeAcquireSpinLockRaiseToDpc(lock);
    held = 1;
}

void CSpinLockGuard::Release() {
    if (!held) return;
    held = 0;
    KeReleaseSpinLock(lock, oldIrql);
}

void CEventMutexGuard::Wait() {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    armed = 1;
}

void CEventMutexGuard::Release() {
    if (!armed) return;
    armed = 0;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void CLockedFlag::SetValue(ULONG newValue) {
    CSpinLockGuard guard(lock);
    guard.Acquire();
    value = newValue;
}

ULONG CPoolBuffer::Allocate(SIZE_T bytes) {
    data = ExAllocatePool(NonPagedPool, bytes);
    if (!data) return 0;
    RtlZeroMemory(data, bytes);
    return 1;
}

void CPoolBuffer::Free() {
    if (!data) return;
    ExFreePoolWithTag(data, 0);
    data = nullptr;
}

namespace {
// The units' references together; the event serialises the count with the
// system call it decides, so a first acquire never overtakes a last release.
KEVENT g_resolutionMutex;
LONG g_resolutionUsers;
}  // namespace

void InitDriverTimerResolution() {
    g_resolutionUsers = 0;
    KeInitializeEvent(&g_resolutionMutex, SynchronizationEvent, TRUE);
}

LONG DriverTimerResolutionUsers() { return ReadFlag(g_resolutionUsers); }

void CTimerResolutionRef::Acquire() {
    CEventMutexGuard mutex(&g_resolutionMutex);
    mutex.Wait();
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        users++;
    }
    if (InterlockedIncrement(&g_resolutionUsers) == 1) ExSetTimerResolution(10000, TRUE);
}

// A release without an acquire of this unit changes nothing: it must not
// take away another unit's resolution.
void CTimerResolutionRef::Release() {
    CEventMutexGuard mutex(&g_resolutionMutex);
    mutex.Wait();
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        if (users <= 0) return;
        users--;
    }
    if (InterlockedDecrement(&g_resolutionUsers) == 0) ExSetTimerResolution(0, FALSE);
}
