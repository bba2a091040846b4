// The rules of the IRP protocol that Driver Verifier checks: the pending
// protocol of dispatch and completion routines, the IRQL across a dispatch
// routine and the IRQL limits of IoCallDriver and IoCompleteRequest, what a
// caller sees when the pending mark is missed, cancel routines, and the bytes
// of a fresh METHOD_BUFFERED system buffer.
#include <gtest/gtest.h>
#include <wdm.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/io.h"
#include "zx/pool.h"
#include "zx/thread.h"

namespace {

constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);

// How the bottom device answers a device-control request.
enum class Answer {
    Complete,                 // completes it and returns its status
    PendMarked,               // marks it pending, keeps it, returns STATUS_PENDING
    PendUnmarked,             // keeps it and returns STATUS_PENDING without the mark
    MarkCompleteReturnFinal,  // marks it pending, completes it, returns the final status
    CompleteReturnPending,    // completes it, returns STATUS_PENDING without the mark
    RaiseIrql,                // completes it and returns at DISPATCH_LEVEL
};

// How the filter above it passes the request on.
enum class Pass {
    Propagating,     // own completion routine, which carries the pending mark up
    NotPropagating,  // own completion routine, which forgets the mark
    Skip,            // no location of its own
};

struct Rig {
    Answer answer = Answer::Complete;
    Pass pass = Pass::Propagating;
    PIRP held = nullptr;
    std::vector<UCHAR> systemBuffer;  // what the bottom device found there
    KSPIN_LOCK heldLock = 0;          // guards `held` for the cancel races
};
Rig g;

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Propagate(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS ForgetTheMark(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

struct Extension {
    PDEVICE_OBJECT lower;  // null for the bottom device
};

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS);
    if (ext->lower) {
        if (g.pass == Pass::Skip) {
            IoSkipCurrentIrpStackLocation(irp);
        } else {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, g.pass == Pass::Propagating ? Propagate : ForgetTheMark, nullptr, TRUE, TRUE,
                                   TRUE);
        }
        return IoCallDriver(ext->lower, irp);
    }
    if (irp->AssociatedIrp.SystemBuffer) {
        const auto* bytes = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        const ULONG length = std::max(stack->Parameters.DeviceIoControl.InputBufferLength,
                                      stack->Parameters.DeviceIoControl.OutputBufferLength);
        g.systemBuffer.assign(bytes, bytes + length);
    }
    switch (g.answer) {
    case Answer::Complete: return Complete(irp, STATUS_SUCCESS);
    case Answer::PendMarked:
        IoMarkIrpPending(irp);
        g.held = irp;
        return STATUS_PENDING;
    case Answer::PendUnmarked: g.held = irp; return STATUS_PENDING;
    case Answer::MarkCompleteReturnFinal: IoMarkIrpPending(irp); return Complete(irp, STATUS_SUCCESS);
    case Answer::CompleteReturnPending: Complete(irp, STATUS_SUCCESS); return STATUS_PENDING;
    case Answer::RaiseIrql: {
        Complete(irp, STATUS_SUCCESS);
        KIRQL ignored;
        KeRaiseIrql(DISPATCH_LEVEL, &ignored);
        return STATUS_SUCCESS;
    }
    }
    return STATUS_SUCCESS;
}

void CompleteHeld() {
    ASSERT_NE(g.held, nullptr);
    PIRP irp = g.held;
    g.held = nullptr;
    Complete(irp, STATUS_SUCCESS);
}

// The verifier's rules recorded since the last call, sorted.
std::vector<std::string> TakeRules() {
    std::vector<std::string> rules;
    for (const auto& v : zx::verifier::Take()) rules.push_back(v.rule);
    std::sort(rules.begin(), rules.end());
    return rules;
}

// An IRP the test allocates and owns: its completion routine takes it back.
struct OwnedIrp {
    PIRP irp = nullptr;
    KEVENT done;
    static NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID context) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    explicit OwnedIrp(PDEVICE_OBJECT target) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(target->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = kBuffered;
        IoSetCompletionRoutine(irp, TakeBack, &done, TRUE, TRUE, TRUE);
    }
    bool Completed() {
        LARGE_INTEGER zero{};
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
    }
    ~OwnedIrp() { IoFreeIrp(irp); }
};

class IrpRules : public testing::Test {
protected:
    void SetUp() override {
        g = Rig{};
        driver_ = zx::io::CreateDriverObject(L"IrpRules");
        ASSERT_NE(driver_, nullptr);
        for (auto& entry : driver_->MajorFunction) entry = &Dispatch;
        bottom_ = MakeDevice(L"\\Device\\IrpRulesBottom", nullptr);
        filter_ = MakeDevice(nullptr, bottom_);
    }
    void TearDown() override {
        EXPECT_EQ(g.held, nullptr) << "a request was left pending";
        zx::io::FlushDeferredWork();
        IoDetachDevice(bottom_);
        IoDeleteDevice(filter_);
        IoDeleteDevice(bottom_);
        zx::io::DeleteDriverObject(driver_);
        EXPECT_TRUE(zx::io::OutstandingAllocatedIrps().empty());
    }
    PDEVICE_OBJECT MakeDevice(const WCHAR* name, PDEVICE_OBJECT attachTo) {
        UNICODE_STRING u = zx::test::Name(name);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(Extension), name ? &u : nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &device),
                  STATUS_SUCCESS);
        static_cast<Extension*>(device->DeviceExtension)->lower =
            attachTo ? IoAttachDeviceToDeviceStack(device, attachTo) : nullptr;
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }
    HANDLE Open() {
        HANDLE handle = nullptr;
        EXPECT_EQ(zx::io::CreateFile(L"\\Device\\IrpRulesBottom", GENERIC_READ | GENERIC_WRITE, UserMode, &handle),
                  STATUS_SUCCESS);
        return handle;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT bottom_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
};

// Each request goes through the filter to the bottom device and, when the
// bottom device kept it, is completed after the dispatch routines returned,
// as a request completed later from another routine is.
TEST_F(IrpRules, ThePendingProtocolOfDispatchAndCompletionRoutines) {
    struct Case {
        const char* what;
        Answer answer;
        Pass pass;
        std::vector<std::string> rules;  // sorted; empty for a legal pattern
    };
    const Case cases[] = {
        {"completed at once", Answer::Complete, Pass::Propagating, {}},
        {"kept with the mark, the filter carrying it up", Answer::PendMarked, Pass::Propagating, {}},
        {"kept with the mark under a filter without a location", Answer::PendMarked, Pass::Skip, {}},
        {"kept without the mark", Answer::PendUnmarked, Pass::Skip, {"IRP_PENDING_NOT_MARKED"}},
        // The filter returns the lower status: without the mark on its own
        // location it, too, returned STATUS_PENDING unmarked.
        {"kept with the mark, the filter's routine forgetting it",
         Answer::PendMarked,
         Pass::NotPropagating,
         {"COMPLETION_ROUTINE_PENDING_NOT_PROPAGATED", "IRP_PENDING_NOT_MARKED"}},
        {"marked, then completed with a final status returned",
         Answer::MarkCompleteReturnFinal,
         Pass::Skip,
         {"IRP_MARKED_PENDING_NOT_RETURNED"}},
        {"marked, completed, the filter's routine carrying the mark up to a final status",
         Answer::MarkCompleteReturnFinal,
         Pass::Propagating,
         {"IRP_MARKED_PENDING_NOT_RETURNED", "IRP_MARKED_PENDING_NOT_RETURNED"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g.answer = c.answer;
        g.pass = c.pass;
        OwnedIrp owned(filter_);
        const NTSTATUS status = IoCallDriver(filter_, owned.irp);
        if (g.held) {
            EXPECT_EQ(status, STATUS_PENDING);
            EXPECT_FALSE(owned.Completed());
            CompleteHeld();
        }
        EXPECT_TRUE(owned.Completed());
        EXPECT_EQ(owned.irp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(TakeRules(), c.rules);
    }
}

// A dispatch routine returns at the IRQL it was called at; IoCallDriver and
// IoCompleteRequest run at most at DISPATCH_LEVEL.
TEST_F(IrpRules, IrqlAcrossADispatchRoutineAndTheLimitsOfCallAndComplete) {
    g.answer = Answer::RaiseIrql;
    {
        OwnedIrp owned(bottom_);
        EXPECT_EQ(IoCallDriver(bottom_, owned.irp), STATUS_SUCCESS);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the caller gets its own IRQL back";
        EXPECT_VIOLATION("IRQL_CHANGED_BY_DISPATCH_ROUTINE");
    }

    g.answer = Answer::PendMarked;
    OwnedIrp owned(bottom_);
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    EXPECT_FALSE(NT_SUCCESS(IoCallDriver(bottom_, owned.irp)));
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_EQ(g.held, nullptr) << "refused: no dispatch routine ran";

    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(IoCallDriver(bottom_, owned.irp), STATUS_PENDING) << "allowed at DISPATCH_LEVEL";
    KeLowerIrql(old);
    KeRaiseIrql(HIGH_LEVEL, &old);
    IoCompleteRequest(g.held, IO_NO_INCREMENT);
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_FALSE(owned.Completed()) << "refused: nothing completed";
    CompleteHeld();
    EXPECT_TRUE(owned.Completed());
}

// A request the I/O manager built completes for its caller at the end of the
// completion walk only when the top location was marked pending; otherwise
// the I/O manager finishes it when the dispatch routine returns a final
// status. A dispatch routine that returned STATUS_PENDING without the mark
// leaves its caller waiting for ever (here: released after a while, with a
// report).
TEST_F(IrpRules, ACallerWaitingOnPendingHangsWhenTheMarkWasMissed) {
    struct Case {
        const char* what;
        Answer answer;
        bool hangs;
    };
    const Case cases[] = {
        {"completed at once", Answer::Complete, false},
        {"marked and kept", Answer::PendMarked, false},
        {"completed, then STATUS_PENDING without the mark", Answer::CompleteReturnPending, true},
        {"kept without the mark", Answer::PendUnmarked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g.answer = c.answer;
        g.pass = Pass::Skip;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(kBuffered, filter_, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        const auto start = std::chrono::steady_clock::now();
        NTSTATUS status = IoCallDriver(filter_, irp);
        if (g.held) CompleteHeld();
        if (status == STATUS_PENDING) {
            LARGE_INTEGER zero{};
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT, c.hangs)
                << "the request is complete in the driver, yet its caller is still waiting";
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (c.hangs) {
            EXPECT_GE(waited, std::chrono::milliseconds(400));
            EXPECT_EQ(TakeRules(), (std::vector<std::string>{"IRP_PENDING_NOT_MARKED", "PENDING_IRP_NEVER_COMPLETED"}));
        } else {
            EXPECT_EQ(TakeRules(), std::vector<std::string>{});
        }
    }
}

// The same through a user's handle: the request on an unmarked pending
// answer does not come back until the platform lets its caller go.
TEST_F(IrpRules, AUserRequestHangsWhenTheMarkWasMissed) {
    HANDLE h = Open();
    g.answer = Answer::CompleteReturnPending;
    g.pass = Pass::Skip;
    IO_STATUS_BLOCK iosb{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &iosb), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(TakeRules(), (std::vector<std::string>{"IRP_PENDING_NOT_MARKED", "PENDING_IRP_NEVER_COMPLETED"}));
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// A cancel routine releases the cancel spin lock with the IRQL it was given,
// so IoCancelIrp returns at its caller's IRQL with the lock free.
TEST_F(IrpRules, CancelRoutinesReleaseTheCancelLockAtTheGivenIrql) {
    struct Case {
        const char* rule;  // null: the legal routine
        PDRIVER_CANCEL routine;
    };
    const Case cases[] = {
        {nullptr,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoReleaseCancelSpinLock(irp->CancelIrql);
             g.held = nullptr;
             Complete(irp, STATUS_CANCELLED);
         }},
        {"CANCEL_ROUTINE_RETURNED_WITH_CANCEL_LOCK_HELD",
         [](PDEVICE_OBJECT, PIRP irp) {
             g.held = nullptr;
             Complete(irp, STATUS_CANCELLED);
         }},
        {"IRQL_CHANGED_BY_CANCEL_ROUTINE",
         [](PDEVICE_OBJECT, PIRP irp) {
             IoReleaseCancelSpinLock(DISPATCH_LEVEL);
             g.held = nullptr;
             Complete(irp, STATUS_CANCELLED);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule ? c.rule : "legal");
        g.answer = Answer::PendMarked;
        OwnedIrp owned(bottom_);
        ASSERT_EQ(IoCallDriver(bottom_, owned.irp), STATUS_PENDING);
        IoSetCancelRoutine(g.held, c.routine);
        EXPECT_TRUE(IoCancelIrp(owned.irp));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_TRUE(owned.Completed());
        EXPECT_EQ(owned.irp->IoStatus.Status, STATUS_CANCELLED);
        if (c.rule) {
            EXPECT_VIOLATION(c.rule);
        } else {
            EXPECT_EQ(zx::test::TakeAllRules(), "");
        }
        // The cancel lock is free again.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
    }
}

// A user request the bottom device keeps (marked pending) and the test then
// completes; its status block and event, waited for.
struct KeptRequest {
    IO_STATUS_BLOCK iosb{};
    KEVENT done;
    PIRP irp = nullptr;
    explicit KeptRequest(HANDLE h) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        g.answer = Answer::PendMarked;
        EXPECT_EQ(zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &iosb, &done),
                  STATUS_PENDING);
        irp = g.held;
    }
    bool Completed() {
        LARGE_INTEGER zero{};
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
    }
};

// Once a request has completed to the top its memory is the I/O manager's
// (freed on Windows): it holds the retirement fill, and a driver that goes on
// using its pointer is reported, at the call or, for a plain write, when the
// retired IRPs are checked.
TEST_F(IrpRules, ACompletedRequestIsRetiredAndItsLaterUseReported) {
    HANDLE h = Open();
    struct Fragment {
        const char* what;
        const char* rule;                 // null: a legal pattern
        std::function<void(PIRP)> after;  // what the driver does after completing it
    };
    const Fragment fragments[] = {
        {"nothing", nullptr, [](PIRP) {}},
        {"IoSetCancelRoutine", "IRP_USED_AFTER_COMPLETION",
         [](PIRP irp) { EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), nullptr); }},
        {"IoCancelIrp", "IRP_USED_AFTER_COMPLETION", [](PIRP irp) { EXPECT_FALSE(IoCancelIrp(irp)); }},
        {"IoCallDriver", "IRP_USED_AFTER_COMPLETION",
         [this](PIRP irp) { EXPECT_EQ(IoCallDriver(bottom_, irp), STATUS_INVALID_PARAMETER); }},
        {"IoCompleteRequest", "IRP_COMPLETED_TWICE", [](PIRP irp) { IoCompleteRequest(irp, IO_NO_INCREMENT); }},
        {"a write to its status", "IRP_USED_AFTER_COMPLETION", [](PIRP irp) { irp->IoStatus.Status = STATUS_SUCCESS; }},
        {"a write to its stack location", "IRP_USED_AFTER_COMPLETION",
         [](PIRP irp) { reinterpret_cast<PIO_STACK_LOCATION>(irp + 1)->Control = 0; }},
    };
    for (const auto& f : fragments) {
        SCOPED_TRACE(f.what);
        KeptRequest request(h);
        ASSERT_NE(request.irp, nullptr);
        const USHORT size = request.irp->Size;
        CompleteHeld();
        ASSERT_TRUE(request.Completed());
        EXPECT_EQ(request.iosb.Status, STATUS_SUCCESS);
        EXPECT_TRUE(zx::test::AllBytesAre(request.irp, size, zx::io::kRetiredIrpFill));
        f.after(request.irp);
        zx::io::CheckRetiredIrps();
        if (f.rule) EXPECT_VIOLATION(f.rule);
        else EXPECT_EQ(zx::test::TakeAllRules(), "");
        zx::io::CheckRetiredIrps();
        EXPECT_EQ(zx::test::TakeAllRules(), "") << "one fault, one report";
    }
    // A driver's own IRP after IoFreeIrp, written through its stack.
    OwnedIrp* owned = new OwnedIrp(bottom_);
    PIRP freed = owned->irp;
    delete owned;
    reinterpret_cast<PIO_STACK_LOCATION>(freed + 1)->MajorFunction = IRP_MJ_READ;
    zx::io::CheckRetiredIrps();
    EXPECT_VIOLATION("IRP_USED_AFTER_COMPLETION");
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// The queue of the cancel races: the bottom device's one kept request under
// heldLock. Its cancel routine unlinks the request under the lock; `checked`
// completes it only when it unlinked it, the faulty one whatever it found.
template <bool checked>
void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&g.heldLock, &irql);
    const bool unlinked = g.held == irp;
    if (unlinked) g.held = nullptr;
    KeReleaseSpinLock(&g.heldLock, irql);
    if (unlinked || !checked) Complete(irp, STATUS_CANCELLED);
}

// A cancel run by the hook between the steps of a path that takes the kept
// request to complete it: the faulty path clears the cancel routine after
// the request has left the queue, so the cancel routine completes it first
// and the path then writes into a completed IRP; the safe path takes it and
// clears the routine under the queue lock, leaving a request whose cancel has
// begun to the cancel routine. RunBeside returns as soon as the cancel spins
// for the lock the path holds.
TEST_F(IrpRules, ACancelBetweenTheStepsOfAPathThatTakesARequest) {
    HANDLE h = Open();
    KeInitializeSpinLock(&g.heldLock);
    for (bool safe : {false, true}) {
        SCOPED_TRACE(safe ? "cleared under the lock" : "cleared after the lock");
        KeptRequest request(h);
        ASSERT_NE(request.irp, nullptr);
        IoSetCancelRoutine(request.irp, safe ? &CancelQueued<true> : &CancelQueued<false>);
        std::thread cancel;
        zx::io::SetCancelRoutineHook([&](PIRP irp, PDRIVER_CANCEL routine) {
            if (irp != request.irp || routine || cancel.joinable()) return;
            cancel = zx::thread::RunBeside([irp] { IoCancelIrp(irp); });
        });
        KIRQL irql;
        KeAcquireSpinLock(&g.heldLock, &irql);
        PIRP irp = g.held;
        PIRP taken = nullptr;
        if (safe) {
            if (IoSetCancelRoutine(irp, nullptr)) taken = irp;
            if (taken) g.held = nullptr;
            KeReleaseSpinLock(&g.heldLock, irql);
        } else {
            g.held = nullptr;
            KeReleaseSpinLock(&g.heldLock, irql);
            if (IoSetCancelRoutine(irp, nullptr)) taken = irp;
        }
        if (taken) Complete(taken, STATUS_SUCCESS);
        ASSERT_TRUE(cancel.joinable()) << "the hook ran";
        cancel.join();
        zx::io::SetCancelRoutineHook(nullptr);
        EXPECT_TRUE(request.Completed());
        EXPECT_EQ(request.iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(g.held, nullptr);
        if (safe) EXPECT_EQ(zx::test::TakeAllRules(), "");
        else EXPECT_VIOLATION("IRP_USED_AFTER_COMPLETION");
    }
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// Past the input, a METHOD_BUFFERED system buffer is fresh pool: it holds
// stale bytes (the pool's fill pattern here), not zeros, so a driver that
// reports more output than it wrote hands stale bytes to its caller.
TEST_F(IrpRules, ABufferedSystemBufferHoldsTheInputThenStalePool) {
    HANDLE h = Open();
    const UCHAR input[4] = {1, 2, 3, 4};
    UCHAR output[16] = {};
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(zx::io::DeviceIoControl(h, kBuffered, input, sizeof(input), output, sizeof(output), UserMode, &iosb),
              STATUS_SUCCESS);
    ASSERT_EQ(g.systemBuffer.size(), sizeof(output));
    for (size_t i = 0; i < sizeof(output); ++i)
        EXPECT_EQ(g.systemBuffer[i], i < sizeof(input) ? input[i] : zx::pool::kAllocatedFill) << "byte " << i;
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

}  // namespace
