// IRPs: allocation, sending, completion with completion routines, cancel, and
// the per-IRP checks; MDLs.
//
// Every IRP the platform knows has a record with its phase:
//   Idle       owned by the driver that allocated it, not sent
//   Sent       in a driver (IoCallDriver)
//   Completing IofCompleteRequest is walking its locations
//   Held       a completion routine below the top returned
//              STATUS_MORE_PROCESSING_REQUIRED; its driver continues later
//   Owned      the allocating driver's own routine (the top one) returned
//              STATUS_MORE_PROCESSING_REQUIRED; the IRP is back with it
//   Done       completed to the top
//   Freed      released; the memory is kept a while so that a late use is
//              caught as a broken rule instead of corrupting memory
// An IRP completed to the top or freed is retired: it waits in a quarantine
// of the last kQuarantine retired IRPs before its memory goes back to the
// heap (where a later touch is the sanitizer's to find). The memory of a
// retired IRP the platform allocated holds kRetiredIrpFill, so a write
// through a pointer a driver kept (to IoStatus, a stack location) shows as
// a changed byte when its slot is recycled or CheckRetiredIrps runs (at the
// end of each test); IoSetCancelRoutine, IoCallDriver, IoCancelIrp and
// IoReuseIrp on a retired IRP report IRP_USED_AFTER_COMPLETION at once (on
// Windows the IRP is freed: DRIVER_PAGE_FAULT_IN_FREED_SPECIAL_POOL under
// Driver Verifier, silent corruption without it).
// The generation counts sends and reuses, so a completion that finds the IRP
// resubmitted by its own completion routine leaves the new round alone.
//
// The pending protocol is checked as Driver Verifier checks it. Every
// IoCallDriver is a call frame on the IRP's record, naming the stack location
// its dispatch routine got. When the completion walk reaches a location it
// notes whether that location was marked pending (IoMarkIrpPending); when a
// dispatch routine returns, its status is held against that mark: a routine
// that returns STATUS_PENDING must have marked its location, and one that
// marked it must return STATUS_PENDING. The two may come in either order (a
// forwarding driver's completion routine marks its location after its
// dispatch routine returned), so the check runs at the later of the two.
//
// The I/O manager's own requests (thread IRPs) get their final completion as
// on Windows: at the end of the completion walk when the top location was
// marked pending, else by the sender when the first dispatch routine returns
// a status other than STATUS_PENDING. A request whose dispatch routine
// returned STATUS_PENDING without the mark reaching the top therefore never
// completes for its caller, who waits for ever; here the caller is released
// after kLostCompletionWaitMs of wall time with a report, so a test fails
// instead of hanging.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io_private.h"
#include "zx/fault_injection.h"
#include "zx/io.h"
#include "zx/irql.h"
#include "zx/ke.h"
#include "zx/object.h"
#include "zx/verifier.h"

namespace {

enum class Phase { Idle, Sent, Completing, Held, Owned, Done, Freed };

constexpr unsigned kLostCompletionWaitMs = 500;

// One IoCallDriver in progress (on the sender's stack).
struct CallFrame {
    CHAR location;        // the stack location the dispatch routine got
    uint64_t generation;  // of the IRP when it was sent
    PDRIVER_DISPATCH routine;
    bool walked = false;  // the completion walk passed the location
    bool marked = false;  // and found it marked pending
};

// A dispatch routine that returned before the walk reached its location.
struct ReturnedCall {
    CHAR location;
    uint64_t generation;
    PDRIVER_DISPATCH routine;
    NTSTATUS status;
};

struct IrpRecord {
    bool fromIoAllocateIrp = false;
    bool threadIrp = false;
    void* allocatedBy = nullptr;
    Phase phase = Phase::Idle;
    uint64_t generation = 0;
    PKTHREAD thread = nullptr;
    bool linked = false;
    void* userBuffer = nullptr;
    ULONG outputLength = 0;
    int pins = 0;  // CancelThreadIrps is about to use it
    void* eventOwner = nullptr;
    std::vector<CallFrame*> frames;
    std::vector<ReturnedCall> returned;
    // Locations already reported for the pending protocol in this round: a
    // driver that passed the IRP on without a location of its own returns
    // the same status on the same location, which is one fault, not two.
    std::vector<std::pair<CHAR, uint64_t>> reported;
    // Thread IRPs: the walk reached the top without the pending mark, so the
    // final completion is the sender's; the first dispatch routine's status
    // once it returned; the final completion ran.
    bool awaitingSender = false;
    bool senderReturned = false;
    NTSTATUS senderStatus = STATUS_SUCCESS;
    bool finished = false;
    // The bytes of the packet when the platform allocated it; retired: in
    // the quarantine; filled: its memory holds the retirement fill.
    USHORT packetSize = 0;
    bool retired = false;
    bool filled = false;
};

constexpr size_t kQuarantine = 256;

struct IrpState {
    std::mutex lock;
    std::unordered_map<PIRP, IrpRecord> records;
    std::deque<PIRP> quarantine;
    std::unordered_map<PKTHREAD, LIST_ENTRY*> threadLists;
};

IrpState& S() {
    static IrpState* state = new IrpState;
    return *state;
}

std::mutex g_hookLock;
std::function<void(PIRP, PDRIVER_CANCEL)> g_cancelRoutineHook;
std::atomic<bool> g_hasCancelRoutineHook{false};

KSPIN_LOCK g_cancelLock = 0;
uint64_t g_nextGeneration = 1;  // under S().lock; unique across records

uint64_t NewGenerationLocked() { return g_nextGeneration++; }

// The pending rule for one dispatch routine whose return status and mark are
// both known.
void CheckPendingProtocol(PIRP irp, IrpRecord* rec, CHAR location, uint64_t generation, PDRIVER_DISPATCH routine,
                          NTSTATUS status, bool marked) {
    if ((status == STATUS_PENDING) == marked) return;
    if (rec) {
        const std::pair<CHAR, uint64_t> key{location, generation};
        for (const auto& done : rec->reported)
            if (done == key) return;
        rec->reported.push_back(key);
    }
    if (status == STATUS_PENDING && !marked)
        zx::verifier::Report("IRP_PENDING_NOT_MARKED",
                             "dispatch routine %p returned STATUS_PENDING for IRP %p without IoMarkIrpPending",
                             reinterpret_cast<void*>(routine), irp);
    else if (status != STATUS_PENDING && marked)
        zx::verifier::Report("IRP_MARKED_PENDING_NOT_RETURNED",
                             "dispatch routine %p called IoMarkIrpPending for IRP %p and returned %#x instead of "
                             "STATUS_PENDING",
                             reinterpret_cast<void*>(routine), irp, static_cast<unsigned>(status));
}

// The records last looked up, by the IRP's address: a request is looked up
// several times on each send and completion, and the same few requests go
// round every frame. The map's elements do not move, so an entry stays good
// until its record is erased (EraseRecordLocked).
constexpr size_t kRecordCacheSize = 64;
struct RecordCacheEntry {
    PIRP irp = nullptr;
    IrpRecord* record = nullptr;
};
RecordCacheEntry g_recordCache[kRecordCacheSize];  // under S().lock

RecordCacheEntry& CacheEntryOf(PIRP irp) {
    return g_recordCache[(reinterpret_cast<uintptr_t>(irp) >> 6) % kRecordCacheSize];
}

IrpRecord* FindLocked(PIRP irp) {
    RecordCacheEntry& entry = CacheEntryOf(irp);
    if (entry.irp == irp && irp) return entry.record;
    auto it = S().records.find(irp);
    if (it == S().records.end()) return nullptr;
    entry = {irp, &it->second};
    return &it->second;
}

void EraseRecordLocked(PIRP irp) {
    RecordCacheEntry& entry = CacheEntryOf(irp);
    if (entry.irp == irp) entry = {};
    S().records.erase(irp);
}

void UnlinkLocked(PIRP irp, IrpRecord& rec) {
    if (!rec.linked) return;
    RemoveEntryList(&irp->ThreadListEntry);
    InitializeListHead(&irp->ThreadListEntry);
    rec.linked = false;
    auto it = S().threadLists.find(rec.thread);
    if (it != S().threadLists.end() && IsListEmpty(it->second)) {
        delete it->second;
        S().threadLists.erase(it);
    }
}

const char* PhaseName(Phase p);

// The fill goes in once nothing of the platform still uses the IRP (a pin:
// a cancel or a late release on its way to it).
void FillRetiredLocked(PIRP irp, IrpRecord& rec) {
    if (!rec.retired || rec.filled || rec.pins > 0 || rec.packetSize == 0) return;
    memset(irp, zx::io::kRetiredIrpFill, rec.packetSize);
    rec.filled = true;
}

// A retired IRP whose fill changed was written through a kept pointer. The
// fill is put back, so one write is one report.
void CheckRetiredLocked(PIRP irp, IrpRecord& rec) {
    if (!rec.filled) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(irp);
    for (size_t i = 0; i < rec.packetSize; ++i) {
        if (bytes[i] == zx::io::kRetiredIrpFill) continue;
        const size_t location = i < sizeof(IRP) ? 0 : 1 + (i - sizeof(IRP)) / sizeof(IO_STACK_LOCATION);
        char where[48];
        if (location) snprintf(where, sizeof(where), "stack location %zu", location);
        else snprintf(where, sizeof(where), "the IRP header");
        zx::verifier::Report("IRP_USED_AFTER_COMPLETION",
                             "IRP %p was written after it was %s: byte %zu (in %s) is %#x, not the fill %#x", irp,
                             PhaseName(rec.phase), i, where, bytes[i], zx::io::kRetiredIrpFill);
        memset(irp, zx::io::kRetiredIrpFill, rec.packetSize);
        return;
    }
}

// Reports a platform call on a retired IRP; true when it was one.
bool ReportRetiredLocked(PIRP irp, const IrpRecord* rec, const char* routine) {
    if (!rec || !rec->retired) return false;
    zx::verifier::Report("IRP_USED_AFTER_COMPLETION", "%s(%p): the IRP was already %s; on Windows it is freed memory",
                         routine, irp, PhaseName(rec->phase));
    return true;
}

void UnpinLocked(PIRP irp, IrpRecord& rec) {
    rec.pins--;
    FillRetiredLocked(irp, rec);
}

// Retires an IRP: its memory goes once enough later IRPs have been retired.
void RetireLocked(PIRP irp, IrpRecord& rec, Phase phase) {
    UnlinkLocked(irp, rec);
    rec.phase = phase;
    rec.returned.clear();
    rec.reported.clear();
    if (rec.retired) return;
    rec.retired = true;
    FillRetiredLocked(irp, rec);
    S().quarantine.push_back(irp);
    size_t rotations = S().quarantine.size();
    while (S().quarantine.size() > kQuarantine && rotations-- > 0) {
        PIRP oldest = S().quarantine.front();
        S().quarantine.pop_front();
        IrpRecord* old = FindLocked(oldest);
        if (old && old->pins > 0) {
            S().quarantine.push_back(oldest);
            continue;
        }
        if (old) CheckRetiredLocked(oldest, *old);
        bool ours = old && (old->fromIoAllocateIrp || old->threadIrp);
        EraseRecordLocked(oldest);
        if (ours) std::free(oldest);
    }
}

PDRIVER_CANCEL ExchangeCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&irp->CancelRoutine), reinterpret_cast<PVOID>(routine)));
}

void InitializeFields(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    memset(irp, 0, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

const char* PhaseName(Phase p) {
    switch (p) {
    case Phase::Idle: return "idle";
    case Phase::Sent: return "in a driver";
    case Phase::Completing: return "completing";
    case Phase::Held: return "held by a completion routine";
    case Phase::Owned: return "owned by its allocator";
    case Phase::Done: return "completed";
    case Phase::Freed: return "freed";
    }
    return "?";
}

std::mutex& UserCompletionLock() {
    static std::mutex* lock = new std::mutex;  // outlives static destruction: threads may complete as the program exits
    return *lock;
}
void (*g_finalCompletionHook)() = nullptr;

// What the I/O manager does when a thread IRP completes to the top.
void FinalCompletion(PIRP irp, const IrpRecord& rec) {
    NTSTATUS status = irp->IoStatus.Status;
    if (irp->Flags & IRP_BUFFERED_IO) {
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && rec.userBuffer) {
            ULONG_PTR bytes = irp->IoStatus.Information;
            if (bytes > rec.outputLength) {
                zx::verifier::Report("IRP_INFORMATION_OVERRUN",
                                     "IRP %p completed with Information %llu above its output length %lu", irp,
                                     static_cast<unsigned long long>(bytes), static_cast<unsigned long>(rec.outputLength));
                bytes = rec.outputLength;
            }
            if (bytes) memcpy(rec.userBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
        }
        if (irp->Flags & IRP_DEALLOCATE_BUFFER) std::free(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    PKEVENT event = irp->UserEvent;
    PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
    // What the caller is told, taken before the IRP retires (its memory then
    // holds the retired fill).
    PIO_STATUS_BLOCK userIosb = irp->UserIosb;
    const ULONG_PTR information = irp->IoStatus.Information;
    // The caller may go on as soon as it sees the status, so the file
    // object's reference is gone by then (or handed to passive level).
    if (file) zx::io::detail::ReleaseFileReference(file);
    {
        // The status block and the event change together for a caller that
        // asks through UserStatusOf (GetOverlappedResult): on Windows both
        // are written by the completion's APC in the issuing thread, which
        // cannot look in between. Otherwise a caller could see the status,
        // issue its next request with the same OVERLAPPED and event, and
        // have this completion set the event of that request.
        std::lock_guard<std::mutex> guard(UserCompletionLock());
        if (userIosb) {
            // The status goes last and with release order: a caller that
            // polls it and sees it change sees the byte count written
            // before it.
            userIosb->Information = information;
            __atomic_store_n(reinterpret_cast<ULONG_PTR*>(&userIosb->Pointer), ULONG_PTR(ULONG(status)),
                             __ATOMIC_RELEASE);
        }
        if (g_finalCompletionHook) g_finalCompletionHook();
        if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
    // Only then does the request stop counting as its thread's: the end of
    // a thread that waits for its cancelled requests finds their events set.
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (IrpRecord* r = FindLocked(irp)) RetireLocked(irp, *r, Phase::Done);
    }
    if (void* owner = rec.eventOwner) {
        if (zx::ob::TypeOf(owner) == *IoFileObjectType)
            zx::io::detail::ReleaseFileReference(static_cast<PFILE_OBJECT>(owner));
        else
            zx::ob::Dereference(owner);
    }
}

// The final completion of a thread IRP, once.
void FinishThreadIrp(PIRP irp) {
    IrpRecord copy;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        IrpRecord* rec = FindLocked(irp);
        if (!rec || rec->finished) return;
        rec->finished = true;
        copy = *rec;
    }
    FinalCompletion(irp, copy);
}

// A thread IRP whose final completion nobody will run: its caller would wait
// for ever. After a while of wall time the caller is let go, with a report.
void ReleaseLostCaller(PIRP irp) {
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (IrpRecord* rec = FindLocked(irp)) rec->pins++;
    }
    std::thread([irp] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLostCompletionWaitMs));
        zx::verifier::Report("PENDING_IRP_NEVER_COMPLETED",
                             "IRP %p: the dispatch routine returned STATUS_PENDING but the top stack location was "
                             "never marked pending, so the I/O manager never finishes the request; its caller "
                             "waited %u ms here and would wait for ever on Windows",
                             irp, kLostCompletionWaitMs);
        FinishThreadIrp(irp);
        std::lock_guard<std::mutex> guard(S().lock);
        if (IrpRecord* rec = FindLocked(irp)) UnpinLocked(irp, *rec);
    }).detach();
}

bool ShouldInvoke(UCHAR control, PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) || (irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
}

}  // namespace

// ---------------------------------------------------------------------------

EXTERN_C USHORT NTAPI IoSizeOfIrp(CCHAR StackSize) {
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

EXTERN_C VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    InitializeFields(Irp, PacketSize, StackSize);
    std::lock_guard<std::mutex> guard(S().lock);
    IrpRecord& rec = S().records[Irp];
    bool fromIoAllocateIrp = rec.fromIoAllocateIrp && rec.phase != Phase::Freed;
    void* allocatedBy = rec.allocatedBy;
    USHORT packetSize = rec.packetSize;
    rec = IrpRecord{};
    rec.fromIoAllocateIrp = fromIoAllocateIrp;
    rec.packetSize = fromIoAllocateIrp ? packetSize : 0;
    rec.allocatedBy = fromIoAllocateIrp ? allocatedBy : __builtin_return_address(0);
}

EXTERN_C PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    if (StackSize < 1 || zx::faults::ShouldFail(zx::faults::Kind::IrpAllocation)) return nullptr;
    USHORT size = IoSizeOfIrp(StackSize);
    PIRP irp = static_cast<PIRP>(std::calloc(1, size));
    if (!irp) return nullptr;
    InitializeFields(irp, size, StackSize);
    std::lock_guard<std::mutex> guard(S().lock);
    IrpRecord rec;
    rec.fromIoAllocateIrp = true;
    rec.allocatedBy = __builtin_return_address(0);
    rec.packetSize = size;
    S().records[irp] = rec;
    return irp;
}

EXTERN_C VOID NTAPI IoFreeIrp(PIRP Irp) {
    std::lock_guard<std::mutex> guard(S().lock);
    IrpRecord* rec = FindLocked(Irp);
    if (!rec) {
        zx::verifier::Report("IRP_NOT_ALLOCATED", "IoFreeIrp(%p): not an IRP of the I/O manager", Irp);
        return;
    }
    switch (rec->phase) {
    case Phase::Freed: zx::verifier::Report("IRP_FREED_TWICE", "IoFreeIrp(%p): already freed", Irp); return;
    case Phase::Done:
        if (ReportRetiredLocked(Irp, rec, "IoFreeIrp")) return;
        break;
    case Phase::Sent:
    case Phase::Held:
        zx::verifier::Report("IRP_FREED_WHILE_PENDING", "IoFreeIrp(%p) while it is %s", Irp, PhaseName(rec->phase));
        return;
    case Phase::Completing:
        // Its own completion routine at the top may free it (and then returns
        // STATUS_MORE_PROCESSING_REQUIRED); a driver below may not.
        if (Irp->CurrentLocation <= Irp->StackCount) {
            zx::verifier::Report("IRP_FREED_WHILE_PENDING", "IoFreeIrp(%p) while a lower driver completes it", Irp);
            return;
        }
        break;
    default: break;
    }
    RetireLocked(Irp, *rec, Phase::Freed);
}

EXTERN_C VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (IrpRecord* rec = FindLocked(Irp)) {
            if (rec->retired && rec->phase == Phase::Done) {
                ReportRetiredLocked(Irp, rec, "IoReuseIrp");
                return;
            }
            if (rec->phase == Phase::Sent || rec->phase == Phase::Held || rec->phase == Phase::Freed)
                zx::verifier::Report("IRP_REUSED_WHILE_PENDING", "IoReuseIrp(%p) while it is %s", Irp,
                                     PhaseName(rec->phase));
            rec->phase = Phase::Idle;
            rec->generation = NewGenerationLocked();
            rec->returned.clear();
            rec->reported.clear();
        }
    }
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitializeFields(Irp, IoSizeOfIrp(Irp->StackCount), Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

namespace {

// What stands in for the dispatch routine of a deleted device object, whose
// memory may be gone: the request fails as a device that is no longer there
// fails it, through the completion routines of its sender.
NTSTATUS CompleteOnDeletedDevice(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
}

NTSTATUS CallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool fromIoManager) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver")) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (ReportRetiredLocked(Irp, FindLocked(Irp), "IoCallDriver")) return STATUS_INVALID_PARAMETER;
    }
    if (Irp->CurrentLocation <= 1) {
        zx::verifier::Report("NO_MORE_IRP_STACK_LOCATIONS",
                             "IoCallDriver(%p, IRP %p): no stack location left (StackCount %d)", DeviceObject, Irp,
                             Irp->StackCount);
        return STATUS_INVALID_PARAMETER;
    }
    // On Windows the memory of a deleted device object goes with its last
    // reference, so a driver that sends to one reads freed memory.
    const bool deleted = !fromIoManager && zx::io::detail::IsDeletedDevice(DeviceObject);
    if (deleted)
        zx::verifier::Report("INVALID_DEVICE_OBJECT", "IoCallDriver(%p, IRP %p): the device object was deleted",
                             DeviceObject, Irp);
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH routine =
        deleted ? &CompleteOnDeletedDevice : DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    const CHAR stackCount = Irp->StackCount;
    CallFrame frame{Irp->CurrentLocation, 0, routine};
    bool tracked = false;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (IrpRecord* rec = FindLocked(Irp)) {
            if (rec->phase != Phase::Sent) {
                rec->phase = Phase::Sent;
                rec->generation = NewGenerationLocked();
            }
            frame.generation = rec->generation;
            rec->frames.push_back(&frame);
            tracked = true;
        }
    }
    const KIRQL before = KeGetCurrentIrql();
    const NTSTATUS status = routine(DeviceObject, Irp);
    const KIRQL after = KeGetCurrentIrql();
    if (after != before) {
        zx::verifier::Report("IRQL_CHANGED_BY_DISPATCH_ROUTINE",
                             "dispatch routine %p of device %p returned at IRQL %u; it was called at IRQL %u",
                             reinterpret_cast<void*>(routine), DeviceObject, after, before);
        // Back to the caller's level, so that one fault does not cascade.
        KIRQL ignored;
        if (after > before) KeLowerIrql(before);
        else KeRaiseIrql(before, &ignored);
    }
    if (!tracked) return status;

    bool finish = false, lost = false;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        IrpRecord* rec = FindLocked(Irp);
        bool outermost = false;
        if (rec) {
            auto& frames = rec->frames;
            outermost = !frames.empty() && frames.front() == &frame;
            for (auto it = frames.begin(); it != frames.end(); ++it)
                if (*it == &frame) {
                    frames.erase(it);
                    break;
                }
        }
        if (frame.walked) {
            CheckPendingProtocol(Irp, rec, frame.location, frame.generation, routine, status, frame.marked);
        } else if (rec && rec->generation == frame.generation &&
                   (rec->phase == Phase::Sent || rec->phase == Phase::Completing || rec->phase == Phase::Held)) {
            // Not completed this far yet: the mark may still come from a
            // completion routine, so the check waits for the walk.
            rec->returned.push_back({frame.location, frame.generation, routine, status});
        }
        // The first dispatch routine of a thread IRP: its status decides
        // who finishes the request.
        if (rec && rec->threadIrp && outermost && frame.location == stackCount && rec->generation == frame.generation) {
            rec->senderReturned = true;
            rec->senderStatus = status;
            if (rec->awaitingSender) {
                rec->awaitingSender = false;
                if (status == STATUS_PENDING) lost = true;
                else finish = true;
            }
        }
    }
    if (finish) FinishThreadIrp(Irp);
    if (lost) ReleaseLostCaller(Irp);
    return status;
}

}  // namespace

EXTERN_C NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return CallDriver(DeviceObject, Irp, false);
}

NTSTATUS zx::io::detail::SendFromIoManager(PDEVICE_OBJECT device, PIRP irp) { return CallDriver(device, irp, true); }

EXTERN_C VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest")) return;
    uint64_t generation = 0;
    bool tracked = false;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (IrpRecord* rec = FindLocked(Irp)) {
            switch (rec->phase) {
            case Phase::Done:
            case Phase::Freed:
            case Phase::Completing:
                zx::verifier::Report("IRP_COMPLETED_TWICE", "IoCompleteRequest(%p): the IRP is already %s", Irp,
                                     PhaseName(rec->phase));
                return;
            case Phase::Idle:
            case Phase::Owned:
                zx::verifier::Report("IRP_COMPLETED_WHILE_OWNED",
                                     "IoCompleteRequest(%p): the IRP is back with the driver that allocated it", Irp);
                return;
            default: break;
            }
            rec->phase = Phase::Completing;
            generation = rec->generation;
            tracked = true;
        }
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        zx::verifier::Report("IRP_COMPLETED_WITH_STATUS_PENDING", "IoCompleteRequest(%p) with STATUS_PENDING", Irp);
    if (Irp->CancelRoutine)
        zx::verifier::Report("IRP_COMPLETED_WITH_CANCEL_ROUTINE",
                             "IoCompleteRequest(%p) with its cancel routine still set", Irp);

    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        PIO_COMPLETION_ROUTINE routine;
        PVOID context;
        UCHAR control;
        {
            // The mark is read and cleared under the lock, so a dispatch
            // routine returning now sees either the location or the note.
            std::lock_guard<std::mutex> guard(S().lock);
            control = stack->Control;
            const bool marked = (control & SL_PENDING_RETURNED) != 0;
            if (IrpRecord* rec = tracked ? FindLocked(Irp) : nullptr) {
                const CHAR location = Irp->CurrentLocation;
                for (CallFrame* frame : rec->frames)
                    if (frame->location == location && frame->generation == generation) {
                        frame->walked = true;
                        frame->marked = marked;
                    }
                auto& returned = rec->returned;
                for (auto it = returned.begin(); it != returned.end();) {
                    if (it->location == location && it->generation == generation) {
                        CheckPendingProtocol(Irp, rec, location, generation, it->routine, it->status, marked);
                        it = returned.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            Irp->PendingReturned = marked;
            routine = stack->CompletionRoutine;
            context = stack->Context;
            stack->Control = 0;
            stack->CompletionRoutine = nullptr;
            stack->Context = nullptr;
        }
        IoSkipCurrentIrpStackLocation(Irp);
        bool top = Irp->CurrentLocation > Irp->StackCount;
        if (routine && ShouldInvoke(control, Irp)) {
            PDEVICE_OBJECT device = top ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            KIRQL old = KeGetCurrentIrql();
            bool raise = old < DISPATCH_LEVEL;
            if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
            NTSTATUS result = routine(device, Irp, context);
            if (raise) KeLowerIrql(old);
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                std::lock_guard<std::mutex> guard(S().lock);
                IrpRecord* rec = FindLocked(Irp);
                if (rec && rec->generation == generation && rec->phase == Phase::Completing)
                    rec->phase = top && !rec->threadIrp ? Phase::Owned : Phase::Held;
                return;
            }
            // A routine that lets the completion go on must carry a pending
            // lower driver's mark up to its own location.
            if (Irp->PendingReturned && !top && !(IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED))
                zx::verifier::Report("COMPLETION_ROUTINE_PENDING_NOT_PROPAGATED",
                                     "completion routine %p returned %#x for IRP %p with PendingReturned set "
                                     "without calling IoMarkIrpPending",
                                     reinterpret_cast<void*>(routine), static_cast<unsigned>(result), Irp);
        } else if (Irp->PendingReturned && !top) {
            IoMarkIrpPending(Irp);
        }
    }

    bool finish = false, lost = false;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        IrpRecord* rec = FindLocked(Irp);
        if (!rec) return;
        if (!rec->threadIrp) {
            zx::verifier::Report("IRP_COMPLETED_TO_TOP_WITHOUT_OWNER",
                                 "IRP %p allocated by a driver completed past its top location without "
                                 "STATUS_MORE_PROCESSING_REQUIRED",
                                 Irp);
            if (rec->phase == Phase::Completing) rec->phase = Phase::Done;
            return;
        }
        if (Irp->PendingReturned || (rec->senderReturned && rec->senderStatus != STATUS_PENDING)) {
            // Marked pending: the I/O manager finishes it now. Not marked,
            // but the sender already came back with a final status: it went
            // on as if the request were complete, so finish it.
            finish = true;
        } else if (rec->senderReturned) {
            lost = true;
        } else {
            rec->awaitingSender = true;
        }
    }
    if (finish) FinishThreadIrp(Irp);
    if (lost) ReleaseLostCaller(Irp);
}

EXTERN_C VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }
EXTERN_C VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

EXTERN_C PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    if (g_hasCancelRoutineHook.load()) {
        std::function<void(PIRP, PDRIVER_CANCEL)> hook;
        {
            std::lock_guard<std::mutex> guard(g_hookLock);
            hook = g_cancelRoutineHook;
        }
        if (hook) hook(Irp, CancelRoutine);
    }
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (ReportRetiredLocked(Irp, FindLocked(Irp), "IoSetCancelRoutine")) return nullptr;
    }
    return ExchangeCancelRoutine(Irp, CancelRoutine);
}

namespace {

// IoCancelIrp. The platform's own cancels (thread exit, CancelIo) pin the
// IRP and may find it completed meanwhile, which is no fault of theirs.
BOOLEAN CancelIrp(PIRP Irp, bool byDriver) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PDRIVER_CANCEL routine = nullptr;
    bool retired = false;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        IrpRecord* rec = FindLocked(Irp);
        retired = rec && rec->retired;
        if (retired && byDriver) ReportRetiredLocked(Irp, rec, "IoCancelIrp");
        if (!retired) {
            Irp->Cancel = TRUE;
            routine = ExchangeCancelRoutine(Irp, nullptr);
        }
    }
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine releases the cancel lock with IoReleaseCancelSpinLock,
    // which brings the thread back to the IRQL it had before IoCancelIrp.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    if (zx::ke::HoldsSpinLock(&g_cancelLock)) {
        zx::verifier::Report("CANCEL_ROUTINE_RETURNED_WITH_CANCEL_LOCK_HELD",
                             "cancel routine %p returned for IRP %p without IoReleaseCancelSpinLock",
                             reinterpret_cast<void*>(routine), Irp);
        IoReleaseCancelSpinLock(irql);
    } else if (KeGetCurrentIrql() != irql) {
        zx::verifier::Report("IRQL_CHANGED_BY_CANCEL_ROUTINE",
                             "cancel routine %p returned for IRP %p at IRQL %u; IoCancelIrp was called at IRQL %u",
                             reinterpret_cast<void*>(routine), Irp, KeGetCurrentIrql(), irql);
        KIRQL ignored;
        if (KeGetCurrentIrql() > irql) KeLowerIrql(irql);
        else KeRaiseIrql(irql, &ignored);
    }
    return TRUE;
}

}  // namespace

EXTERN_C BOOLEAN NTAPI IoCancelIrp(PIRP Irp) { return CancelIrp(Irp, true); }

// ---------------------------------------------------------------------------
// MDLs. Memory is one address space, so mapping is the identity. The pages
// an MDL has locked are known until it unlocks them, so that freeing memory
// that a request still holds locked is caught.

namespace {

std::mutex g_lockedPagesLock;
std::map<PMDL, std::pair<uintptr_t, size_t>> g_lockedPages;

void ForgetLockedPages(PMDL mdl) {
    std::lock_guard<std::mutex> guard(g_lockedPagesLock);
    g_lockedPages.erase(mdl);
}

}  // namespace

namespace zx::io {

bool PagesLockedWithin(const void* begin, size_t size) {
    const auto from = reinterpret_cast<uintptr_t>(begin);
    std::lock_guard<std::mutex> guard(g_lockedPagesLock);
    for (const auto& [mdl, range] : g_lockedPages)
        if (range.first < from + size && from < range.first + range.second) return true;
    return false;
}

}  // namespace zx::io

EXTERN_C PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                                  PIRP Irp) {
    if (zx::faults::ShouldFail(zx::faults::Kind::PoolAllocation)) return nullptr;
    PMDL mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
    if (!mdl) return nullptr;
    mdl->Size = sizeof(MDL);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (Irp) {
        if (SecondaryBuffer && Irp->MdlAddress) {
            PMDL last = Irp->MdlAddress;
            while (last->Next) last = last->Next;
            last->Next = mdl;
        } else if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

EXTERN_C VOID NTAPI IoFreeMdl(PMDL Mdl) {
    ForgetLockedPages(Mdl);
    if (Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        zx::verifier::Report("MDL_FREED_WHILE_MAPPED", "IoFreeMdl(%p) while its pages are mapped", Mdl);
    std::free(Mdl);
}

EXTERN_C VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

EXTERN_C VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                        LOCK_OPERATION Operation) {
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    std::lock_guard<std::mutex> guard(g_lockedPagesLock);
    g_lockedPages[MemoryDescriptorList] = {reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(MemoryDescriptorList)),
                                           MemoryDescriptorList->ByteCount};
}

EXTERN_C VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        MmUnmapLockedPages(MemoryDescriptorList->MappedSystemVa, MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags &= ~MDL_PAGES_LOCKED;
    ForgetLockedPages(MemoryDescriptorList);
}

EXTERN_C PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                  ULONG CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                                  ULONG Priority) {
    if (!(MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
        zx::verifier::Report("MDL_NOT_LOCKED", "MmMapLockedPagesSpecifyCache(%p): pages not locked",
                             MemoryDescriptorList);
        return nullptr;
    }
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    if (AccessMode == KernelMode) {
        MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        MemoryDescriptorList->MappedSystemVa = address;
    }
    return address;
}

EXTERN_C VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    if (BaseAddress == MemoryDescriptorList->MappedSystemVa) {
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        MemoryDescriptorList->MappedSystemVa = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Thread IRPs

namespace zx::io::detail {

PIRP AllocateThreadIrp(CCHAR stackSize, bool mayFail) {
    if (mayFail && zx::faults::ShouldFail(zx::faults::Kind::IrpAllocation)) return nullptr;
    USHORT size = IoSizeOfIrp(stackSize);
    PIRP irp = static_cast<PIRP>(std::calloc(1, size));
    if (!irp) return nullptr;
    InitializeFields(irp, size, stackSize);
    irp->RequestorMode = KernelMode;
    PKTHREAD thread = KeGetCurrentThread();
    irp->Tail.Overlay.Thread = thread;
    std::lock_guard<std::mutex> guard(S().lock);
    IrpRecord rec;
    rec.threadIrp = true;
    rec.thread = thread;
    rec.linked = true;
    rec.packetSize = size;
    LIST_ENTRY*& head = S().threadLists[thread];
    if (!head) {
        head = new LIST_ENTRY;
        InitializeListHead(head);
    }
    InsertTailList(head, &irp->ThreadListEntry);
    S().records[irp] = rec;
    return irp;
}

void SetBufferedOutput(PIRP irp, void* userBuffer, ULONG outputLength) {
    std::lock_guard<std::mutex> guard(S().lock);
    if (IrpRecord* rec = FindLocked(irp)) {
        rec->userBuffer = userBuffer;
        rec->outputLength = outputLength;
    }
}

void SetEventOwner(PIRP irp, void* owner) {
    std::lock_guard<std::mutex> guard(S().lock);
    if (IrpRecord* rec = FindLocked(irp)) rec->eventOwner = owner;
}

void DiscardThreadIrp(PIRP irp) {
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) std::free(irp->AssociatedIrp.SystemBuffer);
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    std::lock_guard<std::mutex> guard(S().lock);
    if (IrpRecord* rec = FindLocked(irp)) {
        UnlinkLocked(irp, *rec);
        EraseRecordLocked(irp);
    }
    std::free(irp);
}

NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, IO_STATUS_BLOCK* iosb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK local{};
    irp->UserEvent = &done;
    irp->UserIosb = &local;
    NTSTATUS status = SendFromIoManager(device, irp);
    // The event is set at final completion, which a driver that did not
    // return STATUS_PENDING has already reached.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (status == STATUS_PENDING) status = local.Status;
    if (iosb) *iosb = local;
    return status;
}

}  // namespace zx::io::detail

// ---------------------------------------------------------------------------

namespace zx::io {

NTSTATUS UserStatusOf(const IO_STATUS_BLOCK* iosb) {
    std::lock_guard<std::mutex> guard(UserCompletionLock());
    return static_cast<NTSTATUS>(
        static_cast<ULONG>(__atomic_load_n(reinterpret_cast<const ULONG_PTR*>(&iosb->Pointer), __ATOMIC_ACQUIRE)));
}

void SetFinalCompletionHookForTest(void (*hook)()) { g_finalCompletionHook = hook; }

namespace {

// Cancels the thread requests still in a driver whose thread (null: any),
// file object (null: any) and status block (null: any) match; returns how
// many matched. The IRPs are pinned so they stay known while cancelling.
size_t CancelWhere(PKTHREAD thread, PFILE_OBJECT file, const void* iosb) {
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        for (auto& [owner, head] : S().threadLists) {
            if (thread && owner != thread) continue;
            for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
                PIRP irp = CONTAINING_RECORD(e, IRP, ThreadListEntry);
                IrpRecord* rec = FindLocked(irp);
                if (file && irp->Tail.Overlay.OriginalFileObject != file) continue;
                if (iosb && irp->UserIosb != iosb) continue;
                if (rec->phase != Phase::Sent && rec->phase != Phase::Held) continue;
                rec->pins++;
                irps.push_back(irp);
            }
        }
    }
    for (PIRP irp : irps) {
        bool live;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            Phase p = FindLocked(irp)->phase;
            live = p == Phase::Sent || p == Phase::Held;
        }
        if (live) CancelIrp(irp, false);
        std::lock_guard<std::mutex> guard(S().lock);
        UnpinLocked(irp, *FindLocked(irp));
    }
    return irps.size();
}

}  // namespace

void CancelThreadIrps(PKTHREAD thread) { CancelWhere(thread, nullptr, nullptr); }

size_t PendingThreadIrps(PKTHREAD thread) {
    std::lock_guard<std::mutex> guard(S().lock);
    auto it = S().threadLists.find(thread);
    if (it == S().threadLists.end()) return 0;
    size_t pending = 0;
    for (PLIST_ENTRY e = it->second->Flink; e != it->second; e = e->Flink) {
        Phase p = FindLocked(CONTAINING_RECORD(e, IRP, ThreadListEntry))->phase;
        if (p == Phase::Sent || p == Phase::Held) pending++;
    }
    return pending;
}

void DisassociateThreadIrps(PKTHREAD thread) {
    std::lock_guard<std::mutex> guard(S().lock);
    auto it = S().threadLists.find(thread);
    if (it == S().threadLists.end()) return;
    while (it != S().threadLists.end() && !IsListEmpty(it->second)) {
        PIRP irp = CONTAINING_RECORD(it->second->Flink, IRP, ThreadListEntry);
        UnlinkLocked(irp, *FindLocked(irp));
        it = S().threadLists.find(thread);
    }
}

size_t CancelFileIrps(PFILE_OBJECT file, PKTHREAD thread, const void* iosb) {
    return file ? CancelWhere(thread, file, iosb) : 0;
}

void CheckRetiredIrps() {
    std::lock_guard<std::mutex> guard(S().lock);
    for (PIRP irp : S().quarantine)
        if (IrpRecord* rec = FindLocked(irp)) CheckRetiredLocked(irp, *rec);
}

void SetCancelRoutineHook(std::function<void(PIRP irp, PDRIVER_CANCEL routine)> hook) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hasCancelRoutineHook = static_cast<bool>(hook);
    g_cancelRoutineHook = std::move(hook);
}

std::vector<IrpLeak> OutstandingAllocatedIrps() {
    std::lock_guard<std::mutex> guard(S().lock);
    std::vector<IrpLeak> leaks;
    for (auto& [irp, rec] : S().records)
        if (rec.fromIoAllocateIrp && rec.phase != Phase::Freed) leaks.push_back({irp, rec.allocatedBy});
    return leaks;
}

}  // namespace zx::io
