// Small building blocks used across the driver: scoped holders for spin locks
// and for events used as mutexes, a flag written under a shared spin lock, a
// holder of one non-paged pool block, and a per-unit reference on the 1 ms
// system timer resolution.
#pragma once

#include <ntddk.h>

// A 32-bit flag written on one processor and read on another: read and
// written with interlocked operations so every reader sees the last write.
inline LONG ReadFlag(volatile LONG& flag) { return InterlockedCompareExchange(&flag, 0, 0); }
inline void WriteFlag(volatile LONG& flag, LONG value) { InterlockedExchange(&flag, value); }

class CSpinLockGuard {
public:
    explicit CSpinLockGuard(PKSPIN_LOCK lock) : lock(lock), held(0), oldIrql(PASSIVE_LEVEL) {}
    ~CSpinLockGuard() { Release(); }
    CSpinLockGuard(const CSpinLockGuard&) = delete;
    CSpinLockGuard& operator=(const CSpinLockGuard&) = delete;

    void Acquire();
    void Release();

    PKSPIN_LOCK lock;
    ULONG held;
    KIRQL oldIrql;
};

// The holder waits for the event itself and then arms the guard; the guard
// sets the event (frees the mutex) at most once.
class CEventMutexGuard {
public:
    explicit CEventMutexGuard(PKEVENT event) : event(event), armed(0) {}
    ~CEventMutexGuard() { Release(); }
    CEventMutexGuard(const CEventMutexGuard&) = delete;
    CEventMutexGuard& operator=(const CEventMutexGuard&) = delete;

    // Waits for the event (Executive, kernel mode, no time-out) and arms.
    void Wait();
    void Release();

    PKEVENT event;
    ULONG armed;
};

// Holds a unit's request event for the work on a unit's clients that does
// not come as one of its control requests (a cleanup, a cancellation carried
// to passive level, the removal), so that it never runs beside one. A null
// event holds nothing.
class CSerialized {
public:
    explicit CSerialized(PKEVENT event) : mutex(event) {
        if (event) mutex.Wait();
    }
    CEventMutexGuard mutex;
};

// The system address of a pending direct-I/O request's output buffer: the
// mapping the system already has, else one with high page priority. It
// lasts until the request completes; null when there is no buffer or it
// cannot be mapped.
inline PUCHAR MapRequestBuffer(PIRP irp) {
    if (!irp->MdlAddress) return nullptr;
    return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority));
}

class CLockedFlag {
public:
    void Init(PKSPIN_LOCK sharedLock) {
        lock = sharedLock;
        value = 0;
    }
    void SetValue(ULONG newValue);
    void Set() { SetValue(1); }
    void Clear() { SetValue(0); }
    ULONG Get() const { return value; }

    volatile ULONG value;
    PKSPIN_LOCK lock;  // owned by somebody else
};

class CPoolBuffer {
public:
    CPoolBuffer() : data(nullptr) {}
    ~CPoolBuffer() { Free(); }
    CPoolBuffer(const CPoolBuffer&) = delete;
    CPoolBuffer& operator=(const CPoolBuffer&) = delete;

    // Allocates a zero-filled non-paged block; 1 on success, 0 on failure.
    ULONG Allocate(SIZE_T bytes);
    void Free();

    PVOID data;
};

// A unit's reference on the 1 ms timer resolution. ExSetTimerResolution
// counts per driver, not per call: a FALSE from the driver withdraws its one
// request, whichever unit it comes from. So the units' references add up to
// one driver-wide count, and the system is told on the driver's first
// acquire and its last release only. PASSIVE_LEVEL.
class CTimerResolutionRef {
public:
    void InitLock() { KeInitializeSpinLock(&lock); }
    void Acquire();
    void Release();

    KSPIN_LOCK lock;
    LONG users;
};

// The driver-wide count behind every unit's reference; DriverEntry sets it
// up before any unit starts.
void InitDriverTimerResolution();
LONG DriverTimerResolutionUsers();
