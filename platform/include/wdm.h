// The kernel-mode interface of the platform: the documented names, signatures
// and structure members of the Windows kernel that drivers are written against.
#pragma once

#include "ntdef.h"

// ---------------------------------------------------------------------------
// IRQL and processor modes

#define PASSIVE_LEVEL 0
// The same value as PASSIVE_LEVEL, so a comparison cannot tell the two names apart.
#define LOW_LEVEL 0
#define APC_LEVEL 1
// Spin locks are held and DPC routines run at this level. The scheduler does not switch threads
// here, so code must not block in a wait or touch pageable memory; work that needs either goes to
// PASSIVE_LEVEL through a work item.
#define DISPATCH_LEVEL 2
#define CLOCK_LEVEL 13
#define HIGH_LEVEL 15

typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode } MODE;

#define LOW_PRIORITY 0
// Splits the priority range: 1 to 15 vary with boosts and decay, 16 to 31 are real-time priorities
// that stay where they are set.
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// A count and not a priority: one more than HIGH_PRIORITY, so valid values satisfy Priority <
// MAXIMUM_PRIORITY.
#define MAXIMUM_PRIORITY 32

#define IO_NO_INCREMENT 0
// Increments are the priority boost given to the thread that a completed request or a set event
// wakes; they are passed to KeSetEvent and IoCompleteRequest.
#define EVENT_INCREMENT 1
#define IO_SOUND_INCREMENT 8

EXTERN_C KIRQL NTAPI KeGetCurrentIrql(void);
// Stores the previous level through OldIrql. That value goes back to KeLowerIrql, and nested
// raises are undone in reverse order, because raising may only keep or increase the level and
// lowering may only keep or reduce it.
EXTERN_C VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
EXTERN_C VOID NTAPI KeLowerIrql(KIRQL NewIrql);
EXTERN_C KIRQL NTAPI KeRaiseIrqlToDpcLevel(void);

// ---------------------------------------------------------------------------
// Interlocked operations

// Also in windows.h, which may come first.
#ifndef ZX_INTERLOCKED_COUNT_DEFINED
#define ZX_INTERLOCKED_COUNT_DEFINED
// Returns the value after the addition, unlike InterlockedExchangeAdd. The guard lets this header
// and windows.h be included in either order without defining the function twice.
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
// Returns the value after the subtraction, so for a reference count exactly one caller sees 0 and
// may free the object. With a count of 2, two racing callers get 1 and 0.
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
#endif
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
// Returns the value before the addition: with 5 stored and Value 3, the result is 5 and 8 is left
// in memory. Adding 1 here therefore answers one less than InterlockedIncrement does.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); }
// Stores Exchange only if the target equals Comparand, and returns what the target held before in
// both cases. The caller learns whether the store happened by comparing the result with the
// comparand it passed.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    // On a mismatch the builtin writes the value it found into the local Comparand; on a match
    // Comparand already equals the old value. With 5 stored and Comparand 3, nothing is stored and
    // Comparand becomes 5; with Comparand 5, Exchange is stored and 5 is returned. The false
    // argument asks for the strong form, which does not fail spuriously, so one call is enough.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Returns the bits as they were before, which shows whether this caller was the one to set a flag:
// OR of 0x2 into 0x1 returns 0x1 and leaves 0x3, and a second such call returns 0x3.
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) { return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) { return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange, LONGLONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
// The pointer form of the same compare and store. Passing a null Comparand installs a pointer
// once: the caller that gets null back has won, and any other caller gets the pointer already
// installed.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

// ---------------------------------------------------------------------------
// Doubly linked lists (the documented inline routines)

inline VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
// The list is circular and the head is part of the ring, so an empty list is a head that points at
// itself and no link is null. A head that is zeroed but not initialised does not count as empty.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
// Unlinks by joining the neighbours, so it needs no list head. It returns TRUE when the list is
// now empty: with one entry both neighbours are the head, with two or more they differ. The entry
// keeps its old links, so removing it a second time would write into nodes that may have moved or
// been freed. None of these list routines locks; callers serialise access themselves.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return Flink == Blink;
}
// On an empty list the head is its own Flink, so the head itself is returned rather than null.
// Check IsListEmpty first, under the same lock, or compare the result with the head before
// converting it to its containing structure.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    RemoveEntryList(Entry);
    return Entry;
}
// Takes the newest entry of a list filled with InsertTailList. As with RemoveHeadList, an empty
// list yields the head itself.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    RemoveEntryList(Entry);
    return Entry;
}
// Together with RemoveHeadList this gives first-in, first-out order. The old tail is read before
// any link changes. On an empty list it is the head, so the same four stores set both of the
// head's links to the entry and no special case is needed.
inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// Places the entry directly after the head, so RemoveHeadList returns it next. The entry's own
// links are filled in before the neighbours point to it.
inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ---------------------------------------------------------------------------
// Run-time library: strings and memory

EXTERN_C VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Copies at most MaximumLength bytes of the destination and reports no truncation. UNICODE_STRING
// lengths count bytes, not characters, and the buffer need not end in a NUL.
EXTERN_C VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
EXTERN_C LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
EXTERN_C BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Fails with a status and leaves the destination unchanged when MaximumLength has no room for the
// addition; it does not grow the buffer.
EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
EXTERN_C NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
EXTERN_C WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// Returns the number of leading bytes that match, not an ordering. The blocks are equal when the
// result equals Length, so testing for 0 as with memcmp gives the wrong answer.
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---------------------------------------------------------------------------
// Pool

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    // An alias of NonPagedPool, so both names ask for the same memory; only NonPagedPoolNx is a
    // distinct, non-executable request.
    NonPagedPoolExecute = 0,
    // Bit 0 marks the paged types (1 and 5), and adding 4 gives the cache-aligned variant. Paged
    // memory may be touched only below DISPATCH_LEVEL, so anything a DPC or a spin lock holder
    // uses belongs in a nonpaged type.
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolNx = 512,
} POOL_TYPE;

EXTERN_C PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// The contents are not zeroed and a failed allocation returns null. The tag labels the block, and
// a matching ExFreePoolWithTag names the same one.
EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
EXTERN_C VOID NTAPI ExFreePool(PVOID P);
EXTERN_C VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

// Placement new, for objects built in memory the driver already holds. Kernel
// code has no C++ library: compiled for Windows it gets the form here (under
// the guard the Windows C++ runtime uses for the same declaration); the host
// build takes the host compiler's own, so that code which also sees the host
// C++ library (the tests) has one declaration.
#if defined(_WIN32)
#ifndef __PLACEMENT_NEW_INLINE
#define __PLACEMENT_NEW_INLINE
// Allocates nothing: it returns the caller's address, on which the constructor then runs. The
// memory must be large enough and aligned for the type. Such an object is ended by calling its
// destructor explicitly and then returning the memory to wherever it came from.
inline void* operator new(size_t, void* where) noexcept { return where; }
// The counterpart a new-expression would use if a constructor threw. It does nothing because the
// memory belongs to the caller.
inline void operator delete(void*, void*) noexcept {}
#endif
#else
#include <new>
#endif

// ---------------------------------------------------------------------------
// Access rights

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
// The generic rights occupy the top four bits and are placeholders: they are mapped to an object
// type's specific rights before access is checked, so code that tests a granted mask looks for
// bits such as FILE_READ_DATA.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L

#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
// Works out to 0x1F0003: 0x0F0000 for the standard rights, 0x100000 for SYNCHRONIZE and both event
// bits. SYNCHRONIZE is the right needed to wait on a handle.
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
// Works out to 0x120089. SYNCHRONIZE is part of it, so the mask shares that bit and READ_CONTROL
// with FILE_GENERIC_WRITE; a nonzero AND with this mask does not prove read access.
#define FILE_GENERIC_READ (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)
// Zero, so in a control code it leaves the access field empty and no read or write right is
// demanded of the handle. FILE_READ_ACCESS and FILE_WRITE_ACCESS have the values of FILE_READ_DATA
// and FILE_WRITE_DATA.
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)

// ---------------------------------------------------------------------------
// Dispatcher objects

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
// A notification timer stays signalled until it is set again and releases every waiter; a
// synchronization timer satisfies one wait and then resets itself.
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;
// WaitAll is 0 and WaitAny is 1, so passing a BOOLEAN that means "wait for all" would select the
// opposite.
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    MaximumWaitReason = 37
} KWAIT_REASON;

// Object types of the dispatcher header.
#define ZX_DISPATCHER_EVENT_NOTIFICATION 0
// The two event values equal EVENT_TYPE, and the two timer values are 8 plus TIMER_TYPE, so the
// header type can be derived from the enum by addition: SynchronizationTimer gives 8 + 1 = 9.
#define ZX_DISPATCHER_EVENT_SYNCHRONIZATION 1
#define ZX_DISPATCHER_MUTANT 2
#define ZX_DISPATCHER_PROCESS 3
#define ZX_DISPATCHER_SEMAPHORE 5
#define ZX_DISPATCHER_THREAD 6
#define ZX_DISPATCHER_TIMER_NOTIFICATION 8
#define ZX_DISPATCHER_TIMER_SYNCHRONIZATION 9

// The common start of the waitable structures here, KEVENT and KTIMER. It sits at offset 0 in
// both, so a wait routine can take a plain PVOID and read Type to learn what it was given.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Inserted;  // timers: 1 while the timer is set
    // Greater than zero means signalled. Drivers read and change it through the Ke routines, since
    // a direct store would not wake the threads linked on WaitListHead.
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;
// Four one-byte fields, a 4-byte state and two 8-byte links: 4 + 4 + 16 = 24. Drivers embed these
// objects in their own structures, so a changed size would shift every field after them.
static_assert(sizeof(DISPATCHER_HEADER) == 24, "DISPATCHER_HEADER is 24 bytes on x64");

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
static_assert(sizeof(KEVENT) == 24, "KEVENT is 24 bytes on x64");

struct _KTHREAD;
// The structure is only declared, so drivers can hold thread pointers but not reach inside.
// PKTHREAD and PETHREAD name the same type here and convert without a cast.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _KTHREAD* PETHREAD;
struct _KPROCESS;
typedef struct _KPROCESS* PEPROCESS;
typedef struct _KPROCESS* PKPROCESS;

// Ties one waiting thread to one object: WaitListEntry links the block into the object's
// WaitListHead, and NextWaitBlock chains the blocks of the same wait.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

// A wait on up to three objects can use the blocks built into the thread. For more, up to
// MAXIMUM_WAIT_OBJECTS, the caller must supply WaitBlockArray with one element per object, in
// nonpaged memory that lives until the wait ends.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// Must run before any other use of the event. A NotificationEvent stays signalled until it is
// reset and releases every waiter; a SynchronizationEvent releases one waiter and resets itself.
EXTERN_C VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. Once the event is set, a waiter may run and release the memory that
// holds the event, so the setter must not touch that memory afterwards unless something else keeps
// it alive.
EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Returns the state before the reset; KeClearEvent does the same without reporting it. Reset an
// event before starting the operation that will set it, or a completion that comes in between is
// lost.
EXTERN_C LONG NTAPI KeResetEvent(PRKEVENT Event);
EXTERN_C VOID NTAPI KeClearEvent(PRKEVENT Event);
EXTERN_C LONG NTAPI KeReadStateEvent(PRKEVENT Event);
// A null Timeout waits without limit and a zero one only polls. Negative values are relative and
// count 100 ns units, so -10000 is one millisecond; positive values are absolute system time.
// STATUS_TIMEOUT passes NT_SUCCESS, so it has to be tested by name.
EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout);
EXTERN_C NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                 KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                 PKWAIT_BLOCK WaitBlockArray);
EXTERN_C NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// ---------------------------------------------------------------------------
// Spin locks

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

EXTERN_C VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL, then takes the lock, and returns the former level, which the matching
// KeReleaseSpinLock needs. The lock is not recursive: taking it again on the same processor hangs.
EXTERN_C KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
EXTERN_C VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as DPC routines: it skips the raise and returns no
// level, so it pairs with KeReleaseSpinLockFromDpcLevel and not with KeReleaseSpinLock.
EXTERN_C VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
EXTERN_C VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// The assignment happens after the lock is taken. OldIrql should still be a local variable,
// because each holder has to restore its own former level.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

// ---------------------------------------------------------------------------
// DPCs and timers

struct _KDPC;
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

// Caller-owned storage, usually in a device extension. It must be nonpaged and stay valid while
// queued or running. DeferredContext is fixed at initialisation, while the two system arguments
// are supplied at each queueing.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;  // non-null while the DPC is queued
} KDPC, *PKDPC, *PRKDPC;

// Like the DPC it may point to, the timer is linked into system lists while set, so it must be
// cancelled before its memory is freed or initialised again.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // absolute interrupt time while set
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    ULONG Processor;
    LONG Period;  // milliseconds, 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

EXTERN_C VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE and drops the new arguments if the DPC is already queued. Several requests can
// thus collapse into one run, so the routine should drain all pending work rather than assume one
// call per item.
EXTERN_C BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
EXTERN_C BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
EXTERN_C VOID NTAPI KeFlushQueuedDpcs(void);
EXTERN_C VOID NTAPI KeInitializeTimer(PKTIMER Timer);
EXTERN_C VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
EXTERN_C BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The units differ: DueTime counts 100 ns and Period counts milliseconds. A first expiry after 10
// ms that then repeats every 10 ms is DueTime -100000 with Period 10. Setting a timer that is
// already set replaces the earlier setting.
EXTERN_C BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE means the timer was still set. Its DPC may nevertheless be queued or running on another
// processor, so teardown cancels first and then calls KeFlushQueuedDpcs before freeing what the
// routine uses.
EXTERN_C BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
EXTERN_C BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------
// Time

EXTERN_C ULONGLONG NTAPI KeQueryInterruptTime(void);
EXTERN_C VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
EXTERN_C ULONG NTAPI KeQueryTimeIncrement(void);
// Busy-waits on the processor for the given microseconds, at any IRQL.
EXTERN_C VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);
// Changes a system-wide setting: each call with SetResolution TRUE is balanced by one with FALSE,
// or the finer tick stays in force.
EXTERN_C ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

// ---------------------------------------------------------------------------
// Threads

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

EXTERN_C PKTHREAD NTAPI KeGetCurrentThread(void);
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())
EXTERN_C KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
EXTERN_C KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);
// Returns a handle that the creator must close. To wait for the thread's end, first turn the
// handle into an object pointer with ObReferenceObjectByHandle, then wait on that pointer and
// dereference it. A driver must see its threads end before its code is unloaded.
EXTERN_C NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                             PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                             PVOID StartContext);
// Ends the calling thread only, so it cannot stop another one; the usual pattern is a stop flag or
// event that the thread checks before calling this itself.
EXTERN_C NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
EXTERN_C HANDLE NTAPI PsGetCurrentThreadId(void);

// ---------------------------------------------------------------------------
// Object manager

struct _OBJECT_TYPE;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

EXTERN_C POBJECT_TYPE* ExEventObjectType;
EXTERN_C POBJECT_TYPE* IoFileObjectType;
EXTERN_C POBJECT_TYPE* IoDeviceObjectType;
EXTERN_C POBJECT_TYPE* PsThreadType;

// On success the object carries an extra reference that the caller drops with ObDereferenceObject;
// the handle may be closed before that. With AccessMode UserMode the handle's granted access is
// checked against DesiredAccess, so handles received from an application are passed with that mode
// and with an ObjectType.
EXTERN_C NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                  KPROCESSOR_MODE AccessMode, PVOID* Object,
                                                  POBJECT_HANDLE_INFORMATION HandleInformation);
EXTERN_C NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                   KPROCESSOR_MODE AccessMode);
EXTERN_C LONG_PTR FASTCALL ObfReferenceObject(PVOID Object);
// Dropping the last reference can delete the object, so the pointer must not be used after the
// caller's own reference is gone.
EXTERN_C LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
EXTERN_C NTSTATUS NTAPI ZwClose(HANDLE Handle);
EXTERN_C NTSTATUS NTAPI ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                                      BOOLEAN InitialState);

// ---------------------------------------------------------------------------
// Registry

#include "registry_rights.h"

// The platform answers the basic class only.
typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
} KEY_INFORMATION_CLASS;

// Name is the start of a variable-length string of NameLength bytes without a terminating NUL. The
// buffer size is offsetof(Name) plus the name's bytes; sizeof would give 24, since the
// one-character array and its padding are counted as well.
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16, "KEY_BASIC_INFORMATION header is 16 bytes");

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12, "KEY_VALUE_BASIC_INFORMATION header is 12 bytes");

// The data does not directly follow the fixed part: the name comes first, so data is reached by
// adding DataOffset to the structure's address.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the structure
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION header is 20 bytes");

// Omits the name, which suits a query for a known value. A ULONG value needs 12 + 4 = 16 bytes.
// Check Type and DataLength before reading Data, since the registry holds whatever was stored.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12,
              "KEY_VALUE_PARTIAL_INFORMATION header is 12 bytes");

EXTERN_C NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
EXTERN_C NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions,
                                    PULONG Disposition);
EXTERN_C NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
// Too small a buffer yields an error or warning status, with the needed size in ResultLength, so
// callers can ask for the size, allocate and query again. The value may grow in between, so the
// second call can fail in the same way.
EXTERN_C NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
EXTERN_C NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                      PVOID Data, ULONG DataSize);
EXTERN_C NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Index starts at 0 and rises until STATUS_NO_MORE_ENTRIES. Deleting a subkey during the walk
// shifts the later ones down, so a deleting loop stays at index 0 or walks from the end.
EXTERN_C NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
EXTERN_C NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);

// ---------------------------------------------------------------------------
// I/O: codes and flags

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest valid index and not a count: the dispatch table has 0x1b + 1 = 28 entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_SURPRISE_REMOVAL 0x17

// Power minor codes reuse the numbers of the PnP ones: 0x02 is IRP_MN_SET_POWER under IRP_MJ_POWER
// and IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP. Test the major code first.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// IO_STACK_LOCATION.Control
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// Set by IoSetCompletionRoutine to choose the outcomes for which the completion routine runs; with
// none of the three bits set the routine is passed over.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// IRP.Flags
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// Shares its bit with IRP_PAGING_IO, so the flag means nothing without knowing the kind of
// request.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400

// DEVICE_OBJECT.Flags
#define DO_VERIFY_VOLUME 0x00000002
// Chooses how read and write data reaches the driver: DO_BUFFERED_IO gives a system copy,
// DO_DIRECT_IO an MDL, neither the raw user address. A filter copies these bits from the device
// below it so that both read the same IRP fields. Control requests ignore them and follow the
// method in their code.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// Set on a new device object and keeps others from opening or attaching to it. A driver that
// creates devices outside its entry routine, as in AddDevice, clears it once the device is ready.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// Device types
typedef ULONG DEVICE_TYPE;
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_KS 0x0000002f
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_UNKNOWN 0x00000022
// usbioctl.h defines this macro too. The replacement text must stay identical in both, since only
// an identical redefinition is accepted silently.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

// Control codes
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Inverse of the top field of CTL_CODE: 0x220424 & 0xffff0000 is 0x220000, and shifting right by
// 16 gives 0x22, FILE_DEVICE_UNKNOWN.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)((ctrlCode) & 0xffff0000)) >> 16)
// The method is the low two bits: 0x220013 & 3 is 3, METHOD_NEITHER, and 0x220424 & 3 is 0,
// METHOD_BUFFERED.
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

// ---------------------------------------------------------------------------
// I/O: structures

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _FILE_OBJECT;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _IRP* PIRP;
typedef struct _FILE_OBJECT* PFILE_OBJECT;

// The pointer in the union widens the status slot to 8 bytes, which puts Information at offset 8
// and gives the 16 bytes checked below. Information usually holds the number of bytes transferred.
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK is 16 bytes on x64");

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion and gives the IRP back to the driver,
// which must later complete or free it. Any other result lets completion continue upwards. The
// routine may run at DISPATCH_LEVEL.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_MASTER_ADAPTER 7
#define IO_TYPE_OPEN_PACKET 8
#define IO_TYPE_TIMER 9
#define IO_TYPE_VPB 10
#define IO_TYPE_ERROR_LOG 11
#define IO_TYPE_ERROR_MESSAGE 12
#define IO_TYPE_DEVICE_OBJECT_EXTENSION 13

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's device objects, through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by IRP_MJ_ code, hence one element more than the highest code.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // open file objects on the device
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;  // the device attached above this one
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // The number of stack locations an IRP sent to this device needs, one for each driver from
    // here down. Senders pass it to IoAllocateIrp.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
    } Queue;
    ULONG AlignmentRequirement;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT;

// Holds the downward link of a device stack, while AttachedDevice in DEVICE_OBJECT holds the
// upward one; attaching and detaching have to keep the two in step.
typedef struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG PowerFlags;
    ULONG ExtensionFlags;
    PVOID DeviceNode;
    PDEVICE_OBJECT AttachedTo;  // the device this one is attached to
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    // FsContext and FsContext2 are left to the driver that handles the open, typically for
    // per-open state set on create and freed on close.
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    volatile ULONG Waiters;
    volatile ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
} FILE_OBJECT;

#define FO_SYNCHRONOUS_IO 0x00000002

// Describes a buffer by its pages: StartVa is the page-aligned start, ByteOffset the position in
// the first page and ByteCount the length in bytes. For a buffer at 0x12345, StartVa is 0x12000
// and ByteOffset is 0x345.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_IO_SPACE 0x0800

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;

#define PAGE_SIZE 0x1000
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
// Clears the low 12 bits: 0x12345 becomes 0x12000, and BYTE_OFFSET gives the remaining 0x345.
// PAGE_SIZE is a signed int, so the inverted mask sign-extends to 64 bits; an unsigned 32-bit
// constant would clear the upper half of the address.
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))

// Power and PnP structures carried in stack locations.
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

// Offset by one in the same way: D0, fully on, is 1 and D3 is 4, so comparisons must use the names
// and not the digits.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE;

// Nothing in the union says which member is valid; the POWER_STATE_TYPE next to it does. The value
// 4 reads as PowerSystemSleeping3 or as PowerDeviceD3.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
} POWER_ACTION;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // Fills the 23 one-bit flags above up to 32 bits, so Address starts on a new ULONG. A new flag
    // has to be taken from these bits.
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE, giving the highest-powered device state allowed in that
    // system state. It has seven elements, including index 0 for the unspecified state.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// The power manager's request of a power IRP on a driver's behalf (a power
// policy owner asks for a device power state this way). The IRP goes to the
// top of the stack that DeviceObject belongs to; CompletionFunction runs
// after every driver in the stack has completed it.
typedef VOID (*PREQUEST_POWER_COMPLETE)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                        PVOID Context, PIO_STATUS_BLOCK IoStatus);
EXTERN_C NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                          PIRP* Irp);

// Plug and Play properties of a device.
typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19
} DEVICE_REGISTRY_PROPERTY;

// DMA channel parameters.
typedef enum _DMA_WIDTH { Width8Bits = 0, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible = 0, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
// The common head of interfaces returned for IRP_MN_QUERY_INTERFACE; a specific interface appends
// its own function pointers. Context is passed back to both routines, and the receiver calls
// InterfaceDereference when it has finished.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

struct _CM_RESOURCE_LIST;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;

// What an IRP_MJ_CREATE carries of the open's security: the access the
// caller asked for (generic rights mapped to the file rights), which the
// I/O manager has already checked against the device's descriptor.
typedef struct _ACCESS_STATE* PACCESS_STATE;
typedef struct _SECURITY_QUALITY_OF_SERVICE* PSECURITY_QUALITY_OF_SERVICE;
typedef struct _IO_SECURITY_CONTEXT {
    PSECURITY_QUALITY_OF_SERVICE SecurityQos;
    PACCESS_STATE AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// Each driver in a stack has its own location in the IRP. The major and minor codes decide which
// member of Parameters is valid; the members overlay one another, so reading the wrong one yields
// another request's fields.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        // POINTER_ALIGNMENT moves a field to the next 8-byte boundary, so these small fields line
        // up with the pointer-sized slots of Others.
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            // The caller's unchecked input address for METHOD_NEITHER; a driver must probe it in
            // the caller's context before reading it.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        // The four arguments overlay the DeviceIoControl fields slot by slot: Argument1 covers
        // OutputBufferLength, Argument2 InputBufferLength, Argument3 IoControlCode and Argument4
        // Type3InputBuffer. An internal control request may therefore use Argument1, 2 and 4, but
        // writing Argument3 would destroy its own control code.
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
// Four code bytes padded to 8, a 32-byte union and four pointers: 8 + 32 + 32 = 72. Moving between
// locations is pointer arithmetic in steps of this size, so all drivers must agree on it.
static_assert(sizeof(IO_STACK_LOCATION) == 72, "IO_STACK_LOCATION is 72 bytes on x64");
// Parameters starts at 8 and each length takes an 8-byte slot through its alignment: 8, 16, then
// 24 for the code.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24,
              "IoControlCode offset");

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        volatile LONG IrpCount;
        // With METHOD_BUFFERED, input and output share this one buffer, so a handler has to read
        // all its input before it writes any output.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Filled in before the request is completed, as the I/O manager takes the final status and,
    // for buffered requests, the number of bytes to copy back from here.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // A completion routine that lets completion continue checks this and calls IoMarkIrpPending if
    // it is TRUE, so that the pending state reaches the driver above.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down from StackCount + 1 as the IRP goes down the stack and up again on completion.
    // It must move together with CurrentStackLocation, which is why the inline routines below
    // change both.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    // The level to give IoReleaseCancelSpinLock inside a cancel routine, which is entered with the
    // cancel spin lock held.
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Changed through IoSetCancelRoutine. A driver that clears its routine and gets null back
    // knows that cancellation has already claimed the IRP and leaves its completion to the cancel
    // routine.
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                struct {
                    // Scratch space for the driver that currently owns the IRP. Its contents do
                    // not survive passing the IRP on, and the first element shares storage with
                    // CompletionKey.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // Lets the owning driver link the IRP into its own queue; the IRP is recovered
                // from the entry by subtracting this field's offset.
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            struct _FILE_OBJECT* OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
} IRP;

// ---------------------------------------------------------------------------
// I/O manager routines

EXTERN_C NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                       PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                       ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                       PDEVICE_OBJECT* DeviceObject);
EXTERN_C VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
EXTERN_C NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
EXTERN_C NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
EXTERN_C NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Returns the device that was on top before, which may be above TargetDevice. Requests are sent to
// that returned device, and it is also what IoDetachDevice takes. Null means the attachment
// failed.
EXTERN_C PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
EXTERN_C VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
// The device directly below DeviceObject in its stack (what
// IoAttachDeviceToDeviceStack returned when it was attached), referenced,
// or null at the bottom.
EXTERN_C PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
// The reference is held on the file object, so the caller releases FileObject, and the device
// pointer is good only until then.
EXTERN_C NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                                 PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject);
EXTERN_C NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject);
EXTERN_C VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
EXTERN_C NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey);

EXTERN_C USHORT NTAPI IoSizeOfIrp(CCHAR StackSize);
// StackSize comes from the target device's StackSize, plus one if the sender wants a location of
// its own. Returns null when memory is short.
EXTERN_C PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
EXTERN_C VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
EXTERN_C VOID NTAPI IoFreeIrp(PIRP Irp);
EXTERN_C VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// Moves the IRP to its next location before calling the target's dispatch routine, so the caller
// prepares that location first. Unless a completion routine keeps the IRP, it may already be gone
// on return and must not be touched.
EXTERN_C NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Gives up ownership: after this call the IRP may be freed, so a status to be returned is saved in
// a local variable first. Spin locks are released beforehand, because completion routines of
// drivers above run inside this call.
EXTERN_C VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))
EXTERN_C BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
EXTERN_C VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
EXTERN_C VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);
// Work items: a routine run at PASSIVE_LEVEL on a system worker thread, for
// work that a caller at DISPATCH_LEVEL may not do. The device object stays
// referenced while the item is queued; the routine may free its item.
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 } WORK_QUEUE_TYPE;
EXTERN_C PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
// For an item that is not queued; one still waiting in the queue must run before it is freed.
EXTERN_C VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
EXTERN_C VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                    WORK_QUEUE_TYPE QueueType, PVOID Context);
// Remove locks: a count of the operations in flight on a device, so that
// the removal can wait for them before the device goes. Acquire answers
// STATUS_DELETE_PENDING once the removal has begun; each successful acquire
// is released once, with the same tag; the removal's own acquisition is
// released by IoReleaseRemoveLockAndWait (PASSIVE_LEVEL), which returns once
// every other acquisition is released. The lock is not initialised again.
typedef struct _IO_REMOVE_LOCK_COMMON_BLOCK {
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    LONG IoCount;
    KEVENT RemoveEvent;
} IO_REMOVE_LOCK_COMMON_BLOCK;
// The routines take the structure's size, 4 + 4 + 24 = 32 bytes here, which the macros below
// supply. Callers use the macros so that the size passed matches the layout they were compiled
// with.
typedef struct _IO_REMOVE_LOCK {
    IO_REMOVE_LOCK_COMMON_BLOCK Common;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;
EXTERN_C VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                             ULONG HighWatermark, ULONG RemlockSize);
EXTERN_C NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                              ULONG RemlockSize);
EXTERN_C VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
EXTERN_C VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
#define IoInitializeRemoveLock(Lock, AllocateTag, MaxLockedMinutes, HighWatermark) \
    IoInitializeRemoveLockEx((Lock), (AllocateTag), (MaxLockedMinutes), (HighWatermark), sizeof(IO_REMOVE_LOCK))
#define IoAcquireRemoveLock(RemoveLock, Tag) \
    IoAcquireRemoveLockEx((RemoveLock), (Tag), __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag) IoReleaseRemoveLockEx((RemoveLock), (Tag), sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag) \
    IoReleaseRemoveLockAndWaitEx((RemoveLock), (Tag), sizeof(IO_REMOVE_LOCK))
// The I/O manager frees this IRP when it completes, so the caller does not call IoFreeIrp. Event
// and IoStatusBlock must stay valid until then: if the call returns STATUS_PENDING, wait on the
// event before leaving the function that holds them. InternalDeviceIoControl TRUE selects
// IRP_MJ_INTERNAL_DEVICE_CONTROL.
EXTERN_C PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                  PVOID InputBuffer, ULONG InputBufferLength,
                                                  PVOID OutputBuffer, ULONG OutputBufferLength,
                                                  BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                  PIO_STATUS_BLOCK IoStatusBlock);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
// Locations are used from the highest address downwards, so the next lower driver's is one element
// before the current one. It exists only if the IRP was allocated with enough locations.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }
// For an IRP's creator that reserved a location for itself: it makes that location current, so
// that the following one can be prepared for the driver below.
inline VOID IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// Steps back by one so that the decrement in IoCallDriver lands on the same location again, and
// the lower driver sees this driver's parameters unchanged. Do not combine it with
// IoSetCompletionRoutine: the next location would then be this driver's own and would lose the
// completion routine set by the driver above.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies the first 56 bytes and stops before CompletionRoutine and Context. Those belong to
    // the driver above; copying them would run its routine twice.
    memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Control was among the copied bytes, so it is cleared; otherwise the pending and invoke bits
    // of the current location would carry over to the lower driver.
    next->Control = 0;
}
// Call it before the IRP is queued or otherwise becomes visible to code that could complete it,
// and then return STATUS_PENDING from the dispatch routine; the two must agree.
inline VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// Writes into the next location, as that is where completion looks once the lower driver has
// finished. Call it after IoCopyCurrentIrpStackLocationToNext, whose clearing of Control would
// erase the invoke bits, and before IoCallDriver.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Starts from zero so that only the outcomes chosen below are in force, whatever the location
    // held before.
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// An atomic exchange of the IRP's cancel routine; returns the one it had.
EXTERN_C PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);

// MDLs
EXTERN_C PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                                  PIRP Irp);
EXTERN_C VOID NTAPI IoFreeMdl(PMDL Mdl);
// For buffers in nonpaged pool: no pages need locking, and the MDL records the existing system
// address, which MmGetSystemAddressForMdlSafe then returns without a new mapping.
EXTERN_C VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Reports a bad address by raising an exception, not by a status, so user buffers are locked
// inside a try block. Success is balanced by MmUnlockPages before IoFreeMdl.
EXTERN_C VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                        LOCK_OPERATION Operation);
EXTERN_C VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
EXTERN_C PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                  ULONG CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                                  ULONG Priority);
EXTERN_C VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
#define MmCached 1
// Reuses the system address if the MDL already has one, so repeated calls do not map again.
// Otherwise it maps the locked pages and returns null on failure, because BugCheckOnFailure is
// FALSE; callers must test for null.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}
inline ULONG MmGetMdlByteCount(PMDL Mdl) { return Mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(PMDL Mdl) { return Mdl->ByteOffset; }
// Rebuilds the original start from page and offset: 0x12000 + 0x345 = 0x12345. It is an address in
// the context the buffer came from, for use as an index or key; to reach the data from any
// context, use the system address.
inline PVOID MmGetMdlVirtualAddress(PMDL Mdl) { return (PVOID)((PCHAR)Mdl->StartVa + Mdl->ByteOffset); }
