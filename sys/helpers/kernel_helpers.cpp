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

// The system is told only on the first acquire and the last release, and
// outside the lock: ExSetTimerResolution runs at passive level.
void CTimerResolutionRef::Acquire() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    LONG before = users;
    users = before + 1;
    guard.Release();
    if (before == 0) ExSetTimerResolution(10000, TRUE);
}

void CTimerResolutionRef::Release() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    LONG after = users - 1;
    users = after;
    guard.Release();
    if (after <= 0) ExSetTimerResolution(0, FALSE);
}
