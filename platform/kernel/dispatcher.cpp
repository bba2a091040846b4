// Dispatcher objects (events, timers, threads) and waits on them.
//
// One dispatcher lock guards every object's signal state and wait list and
// every thread's wait state. A waiting thread links one KWAIT_BLOCK per
// object into the objects' WaitListHead and sleeps on its own condition
// variable; whoever signals an object releases, in wait-list order, each
// waiter whose wait the object now satisfies. A timed wait also schedules its
// time-out on the machine clock, so in virtual mode it ends only when someone
// advances the clock past the deadline.
#include <wdm.h>

#include <mutex>
#include <unordered_map>

#include "zx/clock.h"
#include "zx/irql.h"
#include "zx/ke.h"
#include "zx/verifier.h"

namespace {

std::mutex g_dispatcherLock;
// Timed waits in progress, by serial, so that a time-out that fires after its
// wait has ended finds nothing.
std::unordered_map<uint64_t, PKTHREAD> g_timedWaits;
uint64_t g_nextWaitSerial = 1;
// Set timers, in order of setting.
LIST_ENTRY g_timerList = {&g_timerList, &g_timerList};

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

// What a routine expects to find: an event, a timer, or any object a wait
// takes (events, timers, threads).
enum class Expected { Event, Timer, Waitable };

bool IsEventType(UCHAR type) {
    return type == ZX_DISPATCHER_EVENT_NOTIFICATION || type == ZX_DISPATCHER_EVENT_SYNCHRONIZATION;
}
bool IsTimerType(UCHAR type) {
    return type == ZX_DISPATCHER_TIMER_NOTIFICATION || type == ZX_DISPATCHER_TIMER_SYNCHRONIZATION;
}

// An object that its initialisation routine never ran on: zero-filled
// storage has no wait list and no size, fresh pool carries the fill
// pattern. It is reported and the call refused; nothing repairs it.
// The header is read under the dispatcher lock: waits and wakes on other
// processors change the wait list while the object is in use. Callers do
// not hold the lock.
bool CheckInitialised(const void* object, Expected expected, const char* routine) {
    const auto* header = static_cast<const DISPATCHER_HEADER*>(object);
    bool ok;
    UCHAR type;
    UCHAR size;
    {
        std::lock_guard<std::mutex> guard(g_dispatcherLock);
        ok = header->WaitListHead.Flink != nullptr && header->WaitListHead.Blink != nullptr;
        type = header->Type;
        size = header->Size;
    }
    if (IsEventType(type)) ok = ok && size == sizeof(KEVENT) / sizeof(LONG) && expected != Expected::Timer;
    else if (IsTimerType(type)) ok = ok && size == sizeof(KTIMER) / sizeof(LONG) && expected != Expected::Event;
    else ok = ok && type == ZX_DISPATCHER_THREAD && expected == Expected::Waitable;
    if (ok) return true;
    const char* rule = expected == Expected::Event   ? "EVENT_NOT_INITIALIZED"
                       : expected == Expected::Timer ? "TIMER_NOT_INITIALIZED"
                                                     : "DISPATCHER_OBJECT_NOT_INITIALIZED";
    zx::verifier::Report(rule, "%s on %p, which was never initialised (type %u, size %u)", routine, object, type,
                         size);
    return false;
}

bool IsSignalled(const DISPATCHER_HEADER* header) { return header->SignalState > 0; }

// A satisfied wait consumes synchronization objects; notification objects
// and threads stay signalled.
void Consume(DISPATCHER_HEADER* header) {
    if (header->Type == ZX_DISPATCHER_EVENT_SYNCHRONIZATION || header->Type == ZX_DISPATCHER_TIMER_SYNCHRONIZATION)
        header->SignalState = 0;
}

// The status the wait ends with if its objects satisfy it now (consuming
// them), else STATUS_PENDING. Wait-any takes the lowest-numbered signalled
// object.
NTSTATUS TrySatisfy(PKWAIT_BLOCK blocks, ULONG count, WAIT_TYPE type) {
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            DISPATCHER_HEADER* header = HeaderOf(blocks[i].Object);
            if (IsSignalled(header)) {
                Consume(header);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
        return STATUS_PENDING;
    }
    if (count == 0) return STATUS_PENDING;
    for (ULONG i = 0; i < count; ++i)
        if (!IsSignalled(HeaderOf(blocks[i].Object))) return STATUS_PENDING;
    for (ULONG i = 0; i < count; ++i) Consume(HeaderOf(blocks[i].Object));
    return STATUS_SUCCESS;
}

void ReleaseWaiter(PKTHREAD thread, NTSTATUS status) {
    for (ULONG i = 0; i < thread->waitCount; ++i) {
        RemoveEntryList(&thread->waitBlocks[i].WaitListEntry);
        thread->waitBlocks[i].BlockState = 0;
    }
    if (thread->waitSerial != 0) {
        g_timedWaits.erase(thread->waitSerial);
        thread->waitSerial = 0;
    }
    thread->waitStatus = status;
    thread->waiting = false;
    thread->wake.notify_one();
}

// Under the lock, after `header` became signalled.
void WakeWaiters(DISPATCHER_HEADER* header) {
    while (IsSignalled(header)) {
        bool released = false;
        for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) {
            PKTHREAD thread = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry)->Thread;
            const NTSTATUS status = TrySatisfy(thread->waitBlocks, thread->waitCount, thread->waitType);
            if (status != STATUS_PENDING) {
                ReleaseWaiter(thread, status);
                released = true;
                break;  // the list changed: start again from its head
            }
        }
        if (!released) break;
    }
}

void TimeOutWait(uint64_t serial) {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    auto it = g_timedWaits.find(serial);
    if (it != g_timedWaits.end()) ReleaseWaiter(it->second, STATUS_TIMEOUT);
}

// Deadline in interrupt time for a time-out argument: negative is relative
// (100 ns units), positive absolute system time.
uint64_t DeadlineOf(LONGLONG timeout) {
    const uint64_t now = zx::clock::Now();
    if (timeout < 0) return now + static_cast<uint64_t>(-timeout);
    const uint64_t absolute = static_cast<uint64_t>(timeout);
    return absolute > zx::clock::kBootSystemTime ? absolute - zx::clock::kBootSystemTime : 0;
}

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray,
              const char* routine) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql >= DISPATCH_LEVEL && (timeout == nullptr || timeout->QuadPart != 0)) {
        zx::verifier::Report("WAIT_AT_DISPATCH_LEVEL", "%s with a %s time-out at IRQL %u", routine,
                             timeout == nullptr ? "infinite" : "non-zero", irql);
        return STATUS_INVALID_PARAMETER;
    }
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, routine)) return STATUS_INVALID_PARAMETER;

    for (ULONG i = 0; i < count; ++i)
        if (!CheckInitialised(objects[i], Expected::Waitable, routine)) return STATUS_INVALID_PARAMETER;

    PKTHREAD self = KeGetCurrentThread();
    PKWAIT_BLOCK blocks = waitBlockArray != nullptr ? waitBlockArray : self->builtinWaitBlocks;
    const bool timed = timeout != nullptr;
    const uint64_t deadline = timed ? DeadlineOf(timeout->QuadPart) : 0;

    std::unique_lock<std::mutex> lock(g_dispatcherLock);
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Thread = self;
        blocks[i].Object = objects[i];
        blocks[i].NextWaitBlock = i + 1 < count ? &blocks[i + 1] : &blocks[0];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(type);
        blocks[i].BlockState = 0;
    }
    const NTSTATUS now = TrySatisfy(blocks, count, type);
    if (now != STATUS_PENDING) return now;
    if (timed && (timeout->QuadPart == 0 || deadline <= zx::clock::Now())) return STATUS_TIMEOUT;

    for (ULONG i = 0; i < count; ++i) {
        blocks[i].BlockState = 1;
        InsertTailList(&HeaderOf(objects[i])->WaitListHead, &blocks[i].WaitListEntry);
    }
    self->waitBlocks = blocks;
    self->waitCount = count;
    self->waitType = type;
    self->waiting = true;
    uint64_t timeoutEvent = 0;
    if (timed) {
        const uint64_t serial = g_nextWaitSerial++;
        self->waitSerial = serial;
        g_timedWaits[serial] = self;
        timeoutEvent = zx::clock::Schedule(deadline, [serial] { TimeOutWait(serial); });
        // The clock may have passed the deadline since it was checked above,
        // and an advance that is over fires nothing it has passed: the wait
        // has timed out, and no check of waiting threads may see it blocked.
        if (deadline <= zx::clock::Now()) ReleaseWaiter(self, STATUS_TIMEOUT);
    }
    self->wake.wait(lock, [self] { return !self->waiting; });
    const NTSTATUS status = self->waitStatus;
    self->waitCount = 0;
    lock.unlock();
    if (timeoutEvent != 0) zx::clock::Cancel(timeoutEvent);
    return status;
}

}  // namespace

namespace zx::ke {

bool AllWaiting(const std::vector<PKTHREAD>& threads) {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    for (PKTHREAD thread : threads)
        if (!thread->waiting) return false;
    return true;
}

void SignalObject(DISPATCHER_HEADER* header) {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    header->SignalState = 1;
    WakeWaiters(header);
}

void ExpireTimers(uint64_t now) {
    PKTHREAD self = KeGetCurrentThread();
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    for (PLIST_ENTRY e = g_timerList.Flink; e != &g_timerList;) {
        PKTIMER timer = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        e = e->Flink;
        if (timer->DueTime.QuadPart > now) continue;
        RemoveEntryList(&timer->TimerListEntry);
        timer->Header.Inserted = 0;
        if (timer->Period > 0) {
            // Periodic timers go back into the list (behind the cursor, with a
            // future due time, so this pass does not see them fire again).
            const uint64_t period = static_cast<uint64_t>(timer->Period) * 10000;
            timer->DueTime.QuadPart += period;
            if (timer->DueTime.QuadPart <= now) timer->DueTime.QuadPart = now + period;
            timer->Header.Inserted = 1;
            InsertTailList(&g_timerList, &timer->TimerListEntry);
        }
        timer->Header.SignalState = 1;
        WakeWaiters(&timer->Header);
        // The DPC is queued under the dispatcher lock, so a KeFlushQueuedDpcs
        // that follows a KeCancelTimer always sees it.
        if (timer->Dpc != nullptr)
            InsertDpcOn(self, timer->Dpc, reinterpret_cast<PVOID>(now & 0xFFFFFFFFu),
                        reinterpret_cast<PVOID>(now >> 32));
    }
}

size_t WaitersOf(DISPATCHER_HEADER* header) {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    if (header->WaitListHead.Flink == nullptr) return 0;
    size_t count = 0;
    for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) ++count;
    return count;
}

std::vector<PKTIMER> TakeSetTimersWithin(const void* begin, size_t size) {
    const auto low = reinterpret_cast<uintptr_t>(begin);
    std::vector<PKTIMER> taken;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    for (PLIST_ENTRY e = g_timerList.Flink; e != &g_timerList;) {
        PKTIMER timer = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        e = e->Flink;
        if (reinterpret_cast<uintptr_t>(timer) - low >= size) continue;
        RemoveEntryList(&timer->TimerListEntry);
        InitializeListHead(&timer->TimerListEntry);
        timer->Header.Inserted = 0;
        taken.push_back(timer);
    }
    return taken;
}

void CheckNoTimerOrDpcIn(const void* begin, size_t size, const char* routine,
                         const std::function<std::string()>& describe) {
    const auto timers = TakeSetTimersWithin(begin, size);
    const auto dpcs = TakeQueuedDpcsWithin(begin, size);
    if (timers.empty() && dpcs.empty()) return;
    const std::string memory = describe();
    for (PKTIMER timer : timers)
        zx::verifier::Report("TIMER_OR_DPC_INVALID", "%s: timer %p is still set in %s", routine,
                             static_cast<void*>(timer), memory.c_str());
    for (PKDPC dpc : dpcs)
        zx::verifier::Report("TIMER_OR_DPC_INVALID", "%s: DPC %p is still queued in %s", routine,
                             static_cast<void*>(dpc), memory.c_str());
}

void ForgetTimersForTest() {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    InitializeListHead(&g_timerList);
}

}  // namespace zx::ke

// ---------------------------------------------------------------------------
// Events

EXTERN_C VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = Type == SynchronizationEvent ? ZX_DISPATCHER_EVENT_SYNCHRONIZATION
                                                      : ZX_DISPATCHER_EVENT_NOTIFICATION;
    Event->Header.Signalling = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent")) return Event->Header.SignalState;
    // With Wait TRUE the caller must wait right after, which it cannot do at
    // DISPATCH_LEVEL. The event is set all the same.
    if (Wait) zx::ke::RequireIrqlAtMost(APC_LEVEL, "KeSetEvent with Wait TRUE");
    if (!CheckInitialised(Event, Expected::Event, "KeSetEvent")) return 0;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    WakeWaiters(&Event->Header);
    return previous;
}

EXTERN_C LONG NTAPI KeResetEvent(PRKEVENT Event) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent")) return Event->Header.SignalState;
    if (!CheckInitialised(Event, Expected::Event, "KeResetEvent")) return 0;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

EXTERN_C VOID NTAPI KeClearEvent(PRKEVENT Event) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent")) return;
    if (!CheckInitialised(Event, Expected::Event, "KeClearEvent")) return;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    Event->Header.SignalState = 0;
}

EXTERN_C LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    if (!CheckInitialised(Event, Expected::Event, "KeReadStateEvent")) return 0;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Waits

EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    PVOID objects[1] = {Object};
    return Wait(1, objects, WaitAny, Timeout, nullptr, "KeWaitForSingleObject");
}

EXTERN_C NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                 KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                 PKWAIT_BLOCK WaitBlockArray) {
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        zx::verifier::Report("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "KeWaitForMultipleObjects with %u objects (1 to %u allowed)",
                             Count, MAXIMUM_WAIT_OBJECTS);
        return STATUS_INVALID_PARAMETER;
    }
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        zx::verifier::Report("WAIT_BLOCK_ARRAY_REQUIRED",
                             "KeWaitForMultipleObjects on %u objects without a wait block array (the thread has %u)",
                             Count, THREAD_WAIT_OBJECTS);
        return STATUS_INVALID_PARAMETER;
    }
    return Wait(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects");
}

EXTERN_C NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    if (Interval == nullptr) return STATUS_INVALID_PARAMETER;
    if (Interval->QuadPart == 0) {
        if (!zx::ke::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread")) return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = Wait(0, nullptr, WaitAny, Interval, nullptr, "KeDelayExecutionThread");
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ---------------------------------------------------------------------------
// Timers

EXTERN_C VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Timer->Header.Type = Type == SynchronizationTimer ? ZX_DISPATCHER_TIMER_SYNCHRONIZATION
                                                      : ZX_DISPATCHER_TIMER_NOTIFICATION;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Inserted = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
}

EXTERN_C VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

EXTERN_C BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx")) return FALSE;
    if (!CheckInitialised(Timer, Expected::Timer, "KeSetTimerEx")) return FALSE;
    const uint64_t due = DeadlineOf(DueTime.QuadPart);
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    const BOOLEAN wasSet = Timer->Header.Inserted ? TRUE : FALSE;
    if (wasSet) RemoveEntryList(&Timer->TimerListEntry);
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = due;
    Timer->Period = Period > 0 ? Period : 0;
    Timer->Dpc = Dpc;
    Timer->Header.Inserted = 1;
    InsertTailList(&g_timerList, &Timer->TimerListEntry);
    return wasSet;
}

EXTERN_C BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

EXTERN_C BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer")) return FALSE;
    if (!CheckInitialised(Timer, Expected::Timer, "KeCancelTimer")) return FALSE;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    if (!Timer->Header.Inserted) return FALSE;
    RemoveEntryList(&Timer->TimerListEntry);
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Header.Inserted = 0;
    return TRUE;
}

EXTERN_C BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    if (!CheckInitialised(Timer, Expected::Timer, "KeReadStateTimer")) return FALSE;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}
