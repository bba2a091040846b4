// The I/O manager: files and their create/cleanup/close requests, buffering
// methods, completion routines, cancel, device stacks and the per-IRP checks.
#include <gtest/gtest.h>
#include <wdm.h>

#include <functional>
#include <string>
#include <vector>

#include "verifier_expect.h"
#include "zx/fault_injection.h"
#include "zx/io.h"
#include "zx/object.h"

#include "kernel_test_util.h"

namespace {

constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr UCHAR kFill = 0x5A;
constexpr UCHAR kSentinel = 0xEE;

enum class Role { Endpoint, Filter };
struct Extension {
    Role role;
    PDEVICE_OBJECT lower;  // filters pass requests here
};

// What the test driver saw and how it answers.
struct Driver {
    int creates = 0, cleanups = 0, closes = 0, shutdowns = 0, filterDispatches = 0;
    KIRQL closeIrql = 0xFF;
    NTSTATUS createStatus = STATUS_SUCCESS;
    std::u16string fileName;
    KPROCESSOR_MODE createMode = MaximumMode, controlMode = MaximumMode;
    UCHAR firstInputByte = 0;
    // Device control on an endpoint: pend (optionally with a cancel routine),
    // or complete at once with status and information.
    bool pend = false, cancelable = false, completeTwice = false;
    bool forwardBare = false;  // filters pass requests on without a stack location of their own
    bool markPending = false;  // device control completed at once is marked pending first
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    PIRP held = nullptr;
    int cancelRoutineCalls = 0;
    bool cancelSawCancelState = false;
    // Filters' completion routine.
    UCHAR filterFlags = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
    bool filterReturnsMore = false;
    int filterRoutineCalls = 0;
    PDEVICE_OBJECT filterRoutineDevice = nullptr;
    KIRQL filterRoutineIrql = 0xFF;
    PIRP filterKept = nullptr;
};
Driver g;

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void FillOutput(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode) == METHOD_BUFFERED) {
        if (irp->AssociatedIrp.SystemBuffer) memset(irp->AssociatedIrp.SystemBuffer, kFill, length);
    } else if (irp->MdlAddress) {
        memset(MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority), kFill, MmGetMdlByteCount(irp->MdlAddress));
    }
}

void CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    ++g.cancelRoutineCalls;
    g.cancelSawCancelState = irp->Cancel && irp->CancelRoutine == nullptr && KeGetCurrentIrql() == DISPATCH_LEVEL;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g.held = nullptr;
    Finish(irp, STATUS_CANCELLED, 0);
}

void CompleteHeld(NTSTATUS status, ULONG_PTR information) {
    PIRP irp = g.held;
    ASSERT_NE(irp, nullptr);
    g.held = nullptr;
    IoSetCancelRoutine(irp, nullptr);
    FillOutput(irp);
    Finish(irp, status, information);
}

NTSTATUS FilterCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    ++g.filterRoutineCalls;
    g.filterRoutineDevice = device;
    g.filterRoutineIrql = KeGetCurrentIrql();
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (g.filterReturnsMore) {
        g.filterKept = irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;  // completion goes on
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (ext->role == Role::Filter) {
        ++g.filterDispatches;
        if (g.forwardBare) return IoCallDriver(ext->lower, irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, &FilterCompletion, nullptr, (g.filterFlags & SL_INVOKE_ON_SUCCESS) != 0,
                               (g.filterFlags & SL_INVOKE_ON_ERROR) != 0, (g.filterFlags & SL_INVOKE_ON_CANCEL) != 0);
        return IoCallDriver(ext->lower, irp);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        ++g.creates;
        g.fileName.assign(reinterpret_cast<char16_t*>(stack->FileObject->FileName.Buffer),
                          stack->FileObject->FileName.Length / 2);
        g.createMode = irp->RequestorMode;
        return Finish(irp, g.createStatus, 0);
    case IRP_MJ_CLEANUP: ++g.cleanups; return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        ++g.closes;
        g.closeIrql = KeGetCurrentIrql();
        return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_SHUTDOWN: ++g.shutdowns; return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_PNP: {
        NTSTATUS status = irp->IoStatus.Status;  // not handled: the preset status stays
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        g.controlMode = irp->RequestorMode;
        if (irp->AssociatedIrp.SystemBuffer && stack->Parameters.DeviceIoControl.InputBufferLength)
            g.firstInputByte = *static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        if (g.pend) {
            IoMarkIrpPending(irp);
            g.held = irp;
            if (g.cancelable) IoSetCancelRoutine(irp, &CancelHeld);
            return STATUS_PENDING;
        }
        FillOutput(irp);
        if (g.markPending) IoMarkIrpPending(irp);
        if (g.completeTwice) {
            Finish(irp, g.status, g.information);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return g.status;
        }
        return Finish(irp, g.status, g.information);
    default: return zx::io::InvalidDeviceRequest(device, irp);
    }
}

using zx::test::Name;

class Io : public testing::Test {
protected:
    void SetUp() override {
        g = Driver{};
        driver_ = zx::io::CreateDriverObject(L"IoTest");
        ASSERT_NE(driver_, nullptr);
        for (auto& entry : driver_->MajorFunction) entry = &Dispatch;
        driver_->MajorFunction[IRP_MJ_READ] = &zx::io::InvalidDeviceRequest;
        endpoint_ = MakeDevice(Role::Endpoint, L"\\Device\\IoTestEndpoint");
        UNICODE_STRING link = Name(L"\\DosDevices\\IoTestEndpoint");
        UNICODE_STRING target = Name(L"\\Device\\IoTestEndpoint");
        ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&link, &target), STATUS_SUCCESS);
    }
    void TearDown() override {
        zx::io::FlushDeferredWork();
        UNICODE_STRING link = Name(L"\\DosDevices\\IoTestEndpoint");
        EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
        EXPECT_TRUE(zx::io::SymbolicLinksCreatedByDrivers().empty());
        for (PDEVICE_OBJECT device : zx::io::DevicesOf(driver_)) {
            if (auto* lower = static_cast<Extension*>(device->DeviceExtension)->lower) IoDetachDevice(lower);
        }
        for (PDEVICE_OBJECT device : zx::io::DevicesOf(driver_)) IoDeleteDevice(device);
        zx::io::DeleteDriverObject(driver_);
        EXPECT_TRUE(zx::io::OutstandingAllocatedIrps().empty());
        EXPECT_TRUE(zx::ob::OutstandingDriverReferences().empty());
    }

    PDEVICE_OBJECT MakeDevice(Role role, const WCHAR* name = nullptr, PDEVICE_OBJECT attachTo = nullptr) {
        UNICODE_STRING u = Name(name);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(Extension), name ? &u : nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &device),
                  STATUS_SUCCESS);
        auto* ext = static_cast<Extension*>(device->DeviceExtension);
        ext->role = role;
        if (attachTo) ext->lower = IoAttachDeviceToDeviceStack(device, attachTo);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    HANDLE Open(KPROCESSOR_MODE mode = UserMode) {
        HANDLE handle = nullptr;
        EXPECT_EQ(zx::io::CreateFile(L"\\DosDevices\\IoTestEndpoint", GENERIC_READ | GENERIC_WRITE, mode, &handle),
                  STATUS_SUCCESS);
        return handle;
    }

    // A driver-allocated request through a filter to a lower device, with
    // the allocator's own completion routine at the top.
    struct Owned {
        PIRP irp;
        int calls = 0;
        PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
        KIRQL irql = 0xFF;
        BOOLEAN pendingReturned = FALSE;
        NTSTATUS status = STATUS_SUCCESS;
        int resubmitUntil = 0;  // resubmit from inside the routine until calls reaches it
        PDEVICE_OBJECT target = nullptr;
    };
    static NTSTATUS OwnerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* o = static_cast<Owned*>(context);
        ++o->calls;
        o->device = device;
        o->irql = KeGetCurrentIrql();
        o->pendingReturned = irp->PendingReturned;
        o->status = irp->IoStatus.Status;
        if (o->calls < o->resubmitUntil) Arm(*o), IoCallDriver(o->target, irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static void Arm(Owned& o, bool withRoutine = true) {
        IoReuseIrp(o.irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(o.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = kBuffered;
        if (withRoutine) IoSetCompletionRoutine(o.irp, &OwnerCompletion, &o, TRUE, TRUE, TRUE);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT endpoint_ = nullptr;
};

// ---------------------------------------------------------------------------

TEST_F(Io, EverySuccessfulCreateGetsOneCleanupAndOneClose) {
    struct Scenario {
        const char* name;
        std::function<void()> run;
        int creates, cleanups, closes;
    };
    const Scenario scenarios[] = {
        {"open and close",
         [&] {
             HANDLE h;
             ASSERT_EQ(zx::io::CreateFile(L"\\??\\ioTestEndpoint\\pin", FILE_ALL_ACCESS, UserMode, &h), STATUS_SUCCESS);
             EXPECT_EQ(g.fileName, u"\\pin");
             EXPECT_EQ(g.createMode, UserMode);
             EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
             EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
         },
         1, 1, 1},
        {"refused create",
         [&] {
             g.createStatus = STATUS_ACCESS_DENIED;
             HANDLE h = nullptr;
             EXPECT_EQ(zx::io::CreateFile(L"\\??\\IoTestEndpoint", FILE_ALL_ACCESS, UserMode, &h), STATUS_ACCESS_DENIED);
             EXPECT_EQ(h, nullptr);
         },
         1, 0, 0},
        {"device still initializing",
         [&] {
             PDEVICE_OBJECT fresh = MakeDevice(Role::Endpoint);
             fresh->Flags |= DO_DEVICE_INITIALIZING;
             HANDLE h;
             EXPECT_EQ(zx::io::CreateFileOnDevice(fresh, L"", FILE_ALL_ACCESS, KernelMode, &h), STATUS_NO_SUCH_DEVICE);
         },
         0, 0, 0},
        {"file referenced past its handle",
         [&] {
             HANDLE h = Open();
             PVOID file;
             ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &file, nullptr), STATUS_SUCCESS);
             ZwClose(h);
             EXPECT_EQ(g.cleanups, 1);
             EXPECT_EQ(g.closes, 0);
             ObDereferenceObject(file);
         },
         1, 1, 1},
        {"pending request keeps the file",
         [&] {
             HANDLE h = Open();
             g.pend = true;
             KEVENT done;
             KeInitializeEvent(&done, NotificationEvent, FALSE);
             IO_STATUS_BLOCK iosb{};
             UCHAR out[4];
             ASSERT_EQ(zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, out, 4, UserMode, &iosb, &done), STATUS_PENDING);
             ZwClose(h);
             EXPECT_EQ(g.cleanups, 1);
             EXPECT_EQ(g.closes, 0);
             CompleteHeld(STATUS_SUCCESS, 0);
             EXPECT_EQ(KeReadStateEvent(&done), 1);
         },
         1, 1, 1},
        {"the last reference goes at DISPATCH_LEVEL",
         [&] {
             HANDLE h = Open();
             g.pend = true;
             KEVENT done;
             KeInitializeEvent(&done, NotificationEvent, FALSE);
             IO_STATUS_BLOCK iosb{};
             ASSERT_EQ(zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &iosb, &done),
                       STATUS_PENDING);
             ZwClose(h);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             CompleteHeld(STATUS_SUCCESS, 0);  // as from a DPC
             KeLowerIrql(old);
             zx::io::FlushDeferredWork();
             EXPECT_EQ(g.closeIrql, PASSIVE_LEVEL) << "the close is sent at passive level";
         },
         1, 1, 1},
        {"kernel open through IoGetDeviceObjectPointer",
         [&] {
             UNICODE_STRING name = Name(L"\\Device\\IoTestEndpoint");
             PFILE_OBJECT file;
             PDEVICE_OBJECT device;
             ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
             EXPECT_EQ(device, endpoint_);
             EXPECT_EQ(file->DeviceObject, endpoint_);
             EXPECT_EQ(g.createMode, KernelMode);
             EXPECT_EQ(g.cleanups, 1) << "the handle is closed before the call returns";
             EXPECT_EQ(g.closes, 0);
             ObDereferenceObject(file);
         },
         1, 1, 1},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        g = Driver{};
        s.run();
        zx::io::FlushDeferredWork();
        EXPECT_EQ(g.creates, s.creates);
        EXPECT_EQ(g.cleanups, s.cleanups);
        EXPECT_EQ(g.closes, s.closes);
    }
}

TEST_F(Io, BufferedOutputIsCopiedBackOnlyWhenTheStatusIsNotAnError) {
    struct Case {
        NTSTATUS status;
        ULONG_PTR information;
        size_t copied;
        const char* rule;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 4, 4, nullptr},
        {STATUS_BUFFER_OVERFLOW, 8, 8, nullptr},
        {STATUS_INVALID_PARAMETER, 8, 0, nullptr},
        {STATUS_SUCCESS, 12, 8, "IRP_INFORMATION_OVERRUN"},
    };
    HANDLE h = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        g.status = c.status;
        g.information = c.information;
        UCHAR in[2] = {0x42, 0x43};
        UCHAR out[16];
        memset(out, kSentinel, sizeof(out));
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(zx::io::DeviceIoControl(h, kBuffered, in, 2, out, 8, UserMode, &iosb), c.status);
        if (c.rule) {
            EXPECT_VIOLATION(c.rule);
        }
        EXPECT_EQ(g.firstInputByte, 0x42);
        EXPECT_EQ(g.controlMode, UserMode);
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(iosb.Information, c.information);
        for (size_t i = 0; i < sizeof(out); ++i) EXPECT_EQ(out[i], i < c.copied ? kFill : kSentinel) << "byte " << i;
    }
    ZwClose(h);
}

TEST_F(Io, OutDirectBufferStaysMappedWhileTheRequestIsPending) {
    HANDLE h = Open();
    g.pend = true;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, TRUE);
    IO_STATUS_BLOCK iosb{};
    UCHAR in = 7;
    UCHAR out[64] = {};
    ASSERT_EQ(zx::io::DeviceIoControl(h, kOutDirect, &in, 1, out, sizeof(out), UserMode, &iosb, &done), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&done), 0) << "the event is reset when the request is sent";
    PIRP irp = g.held;
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(*static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), 7) << "the input goes in the system buffer";
    PMDL mdl = irp->MdlAddress;
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), sizeof(out));
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    auto* mapped = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority));
    EXPECT_EQ(mapped, out);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    mapped[0] = 0x11;
    EXPECT_EQ(out[0], 0x11);

    // Other requests come and go; the pending one keeps its mapping.
    g.pend = false;
    IO_STATUS_BLOCK other;
    EXPECT_EQ(zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &other), STATUS_SUCCESS);
    EXPECT_EQ(irp->MdlAddress, mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(mdl->MappedSystemVa, out);

    g.held = irp;
    CompleteHeld(STATUS_SUCCESS, sizeof(out));
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof(out));
    EXPECT_EQ(out[63], kFill);
    ZwClose(h);
}

TEST_F(Io, CompletionRoutinesRunByTheirInvokeFlagsAtDispatchLevel) {
    PDEVICE_OBJECT lower = MakeDevice(Role::Endpoint);
    PDEVICE_OBJECT filter = MakeDevice(Role::Filter, nullptr, lower);
    ASSERT_EQ(filter->StackSize, 2);
    struct Case {
        const char* name;
        NTSTATUS status;
        UCHAR flags;
        bool pend, cancel, filterRuns;
    };
    constexpr UCHAR S = SL_INVOKE_ON_SUCCESS, E = SL_INVOKE_ON_ERROR, C = SL_INVOKE_ON_CANCEL;
    const Case cases[] = {
        {"success, on success", STATUS_SUCCESS, S, false, false, true},
        {"success, on error or cancel", STATUS_SUCCESS, E | C, false, false, false},
        {"a warning is not a success", STATUS_BUFFER_OVERFLOW, S, false, false, false},
        {"a warning is an error to the flags", STATUS_BUFFER_OVERFLOW, E, false, false, true},
        {"error, on error", STATUS_UNSUCCESSFUL, E, false, false, true},
        {"error, on success", STATUS_UNSUCCESSFUL, S, false, false, false},
        {"cancelled, on cancel only", STATUS_CANCELLED, C, true, true, true},
        {"pending, routine runs", STATUS_SUCCESS, S, true, false, true},
        {"pending, routine skipped", STATUS_SUCCESS, E, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = Driver{};
        g.filterFlags = c.flags;
        g.status = c.status;
        g.pend = c.pend;
        g.cancelable = c.cancel;
        Owned o;
        o.irp = IoAllocateIrp(filter->StackSize, FALSE);
        ASSERT_NE(o.irp, nullptr);
        EXPECT_EQ(o.irp->CurrentLocation, filter->StackSize + 1);
        Arm(o);
        NTSTATUS sent = IoCallDriver(filter, o.irp);
        if (c.pend) {
            EXPECT_EQ(sent, STATUS_PENDING);
            EXPECT_EQ(o.calls, 0);
            if (c.cancel) {
                EXPECT_TRUE(IoCancelIrp(o.irp));
            } else {
                CompleteHeld(c.status, 0);
            }
        } else {
            EXPECT_EQ(sent, c.status);
        }
        EXPECT_EQ(g.filterRoutineCalls, c.filterRuns ? 1 : 0);
        if (c.filterRuns) {
            EXPECT_EQ(g.filterRoutineDevice, filter);
            EXPECT_EQ(g.filterRoutineIrql, DISPATCH_LEVEL);
        }
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.device, nullptr) << "the top routine gets no device";
        EXPECT_EQ(o.irql, DISPATCH_LEVEL);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.pendingReturned != 0, c.pend) << "PendingReturned reaches the top";
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        IoFreeIrp(o.irp);
    }
}

TEST_F(Io, ADriverKeepsAndReusesItsIrpIncludingFromItsCompletionRoutine) {
    PDEVICE_OBJECT lower = MakeDevice(Role::Endpoint);
    Owned o;
    o.irp = IoAllocateIrp(lower->StackSize, FALSE);
    o.target = lower;
    o.resubmitUntil = 3;
    auto leaks = zx::io::OutstandingAllocatedIrps();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].irp, o.irp);
    EXPECT_NE(leaks[0].allocatedBy, nullptr);

    Arm(o);
    EXPECT_EQ(IoCallDriver(lower, o.irp), STATUS_SUCCESS);
    EXPECT_EQ(o.calls, 3) << "resubmitted twice from inside its own completion routine";

    // Once more, left pending by the lower driver and completed later.
    g.pend = true;
    Arm(o);
    EXPECT_EQ(IoCallDriver(lower, o.irp), STATUS_PENDING);
    CompleteHeld(STATUS_UNSUCCESSFUL, 0);
    EXPECT_EQ(o.calls, 4);
    EXPECT_EQ(o.status, STATUS_UNSUCCESSFUL);
    IoFreeIrp(o.irp);
    EXPECT_TRUE(zx::io::OutstandingAllocatedIrps().empty());
}

TEST_F(Io, CancelCallsTheCancelRoutineUnderTheCancelLock) {
    HANDLE h = Open();
    struct Case {
        const char* name;
        bool cancelable;
        bool byThreadExit;
    };
    for (const Case& c : {Case{"IoCancelIrp", true, false}, Case{"thread exit", true, true},
                          Case{"no cancel routine", false, false}}) {
        SCOPED_TRACE(c.name);
        g.pend = true;
        g.cancelable = c.cancelable;
        g.cancelRoutineCalls = 0;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &iosb, &done), STATUS_PENDING);
        PIRP irp = g.held;
        if (c.byThreadExit) {
            zx::io::CancelThreadIrps(KeGetCurrentThread());
        } else {
            EXPECT_EQ(IoCancelIrp(irp), c.cancelable ? TRUE : FALSE);
        }
        if (c.cancelable) {
            EXPECT_EQ(g.cancelRoutineCalls, 1);
            EXPECT_TRUE(g.cancelSawCancelState);
            EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
            EXPECT_EQ(KeReadStateEvent(&done), 1);
        } else {
            EXPECT_TRUE(irp->Cancel);
            EXPECT_EQ(KeReadStateEvent(&done), 0);
            CompleteHeld(STATUS_SUCCESS, 0);
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    ZwClose(h);
}

TEST_F(Io, KernelModeRequestsFromIoBuildDeviceIoControlRequest) {
    UNICODE_STRING name = Name(L"\\DosDevices\\IoTestEndpoint");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "pending" : "immediate");
        g.pend = pend;
        g.status = STATUS_SUCCESS;
        g.information = 4;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        UCHAR out[4] = {};
        PIRP irp = IoBuildDeviceIoControlRequest(kBuffered, device, nullptr, 0, out, 4, TRUE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(irp->RequestorMode, KernelMode);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        NTSTATUS status = IoCallDriver(device, irp);
        if (pend) {
            EXPECT_EQ(status, STATUS_PENDING);
            CompleteHeld(STATUS_SUCCESS, 4);
            EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
        EXPECT_EQ(out[3], kFill);
        EXPECT_EQ(g.controlMode, KernelMode);
    }
    zx::faults::FailNth(zx::faults::Kind::IrpAllocation, 1);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kBuffered, device, nullptr, 0, nullptr, 0, FALSE, nullptr, nullptr),
              nullptr);
    ObDereferenceObject(file);
}

TEST_F(Io, BrokenIrpRulesAreReported) {
    PDEVICE_OBJECT lower = MakeDevice(Role::Endpoint);
    PDEVICE_OBJECT filter = MakeDevice(Role::Filter, nullptr, lower);
    struct Fragment {
        const char* rule;  // null: a legal pattern that must not be reported
        std::function<void()> run;
    };
    const Fragment fragments[] = {
        {"IRP_COMPLETED_TWICE",
         [&] {
             HANDLE h = Open();
             g.completeTwice = true;
             IO_STATUS_BLOCK iosb;
             zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &iosb);
             ZwClose(h);
         }},
        {"IRP_COMPLETED_WHILE_OWNED",
         [&] {
             Owned o;
             o.irp = IoAllocateIrp(lower->StackSize, FALSE);
             Arm(o);
             IoCallDriver(lower, o.irp);
             IoCompleteRequest(o.irp, IO_NO_INCREMENT);  // its routine took it back
             IoFreeIrp(o.irp);
         }},
        {"IRP_FREED_WHILE_PENDING",
         [&] {
             Owned o;
             o.irp = IoAllocateIrp(lower->StackSize, FALSE);
             Arm(o);
             g.pend = true;
             IoCallDriver(lower, o.irp);
             IoFreeIrp(o.irp);
             CompleteHeld(STATUS_SUCCESS, 0);
             IoFreeIrp(o.irp);
         }},
        {"IRP_COMPLETED_TO_TOP_WITHOUT_OWNER",
         [&] {
             Owned o;
             o.irp = IoAllocateIrp(lower->StackSize, FALSE);
             Arm(o, false);
             IoCallDriver(lower, o.irp);
             IoFreeIrp(o.irp);
         }},
        {"NO_MORE_IRP_STACK_LOCATIONS",
         [&] {
             Owned o;
             o.irp = IoAllocateIrp(1, FALSE);  // the filter's stack needs two
             Arm(o);
             g.forwardBare = true;
             NTSTATUS status = IoCallDriver(filter, o.irp);
             EXPECT_FALSE(NT_SUCCESS(status));
             o.irp->IoStatus.Status = status;
             IoCompleteRequest(o.irp, IO_NO_INCREMENT);
             EXPECT_EQ(o.calls, 1);
             IoFreeIrp(o.irp);
         }},
        {"IRP_COMPLETED_WITH_STATUS_PENDING",
         [&] {
             HANDLE h = Open();
             g.status = STATUS_PENDING;
             g.markPending = true;  // the pending protocol itself is kept
             IO_STATUS_BLOCK iosb;
             zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &iosb);
             ZwClose(h);
         }},
        {"INVALID_DEVICE_OBJECT",  // a driver sends a request to a device object its driver deleted
         [&] {
             PDEVICE_OBJECT gone = MakeDevice(Role::Endpoint);
             const CCHAR stackSize = gone->StackSize;
             IoDeleteDevice(gone);  // with no reference left its memory goes at once
             Owned o;
             o.irp = IoAllocateIrp(stackSize, FALSE);
             Arm(o);
             EXPECT_EQ(IoCallDriver(gone, o.irp), STATUS_NO_SUCH_DEVICE);
             EXPECT_EQ(o.calls, 1) << "the request fails through its sender's completion routine";
             EXPECT_EQ(o.status, STATUS_NO_SUCH_DEVICE);
             IoFreeIrp(o.irp);
         }},
        {nullptr,  // the I/O manager's own requests on an open file still reach its deleted device
         [&] {
             UNICODE_STRING name = Name(L"\\Device\\IoTestDeleted");
             PDEVICE_OBJECT device = MakeDevice(Role::Endpoint, name.Buffer);
             HANDLE h = nullptr;
             ASSERT_EQ(zx::io::CreateFile(name.Buffer, GENERIC_READ | GENERIC_WRITE, UserMode, &h), STATUS_SUCCESS);
             IoDeleteDevice(device);
             IO_STATUS_BLOCK iosb;
             EXPECT_EQ(zx::io::DeviceIoControl(h, kBuffered, nullptr, 0, nullptr, 0, UserMode, &iosb), STATUS_SUCCESS);
             ZwClose(h);
             EXPECT_EQ(g.cleanups, 1);
             EXPECT_EQ(g.closes, 1);
         }},
        {"DEVICE_DELETED_WHILE_ATTACHED",
         [&] {
             PDEVICE_OBJECT upper = MakeDevice(Role::Endpoint, nullptr, filter);
             IoDeleteDevice(upper);
         }},
        {nullptr,  // a filter holds the IRP with STATUS_MORE_PROCESSING_REQUIRED, then lets it go on
         [&] {
             g.filterReturnsMore = true;
             Owned o;
             o.irp = IoAllocateIrp(filter->StackSize, FALSE);
             Arm(o);
             IoCallDriver(filter, o.irp);
             EXPECT_EQ(g.filterKept, o.irp);
             EXPECT_EQ(o.calls, 0);
             IoCompleteRequest(o.irp, IO_NO_INCREMENT);
             EXPECT_EQ(o.calls, 1);
             IoFreeIrp(o.irp);
         }},
    };
    for (const auto& f : fragments) {
        SCOPED_TRACE(f.rule ? f.rule : "legal");
        g = Driver{};
        f.run();
        if (f.rule) {
            EXPECT_VIOLATION(f.rule);
        } else {
            EXPECT_EQ(zx::test::TakeAllRules(), "");
        }
    }
}

TEST_F(Io, CreatedDevicesAndTheirStacks) {
    PDEVICE_OBJECT before = driver_->DeviceObject;
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name = Name(L"\\Device\\IoTestExclusive");
    ASSERT_EQ(IoCreateDevice(driver_, 40, &name, FILE_DEVICE_SOUND, FILE_DEVICE_SECURE_OPEN, TRUE, &device),
              STATUS_SUCCESS);
    EXPECT_EQ(device->Flags & (DO_DEVICE_INITIALIZING | DO_EXCLUSIVE), ULONG(DO_DEVICE_INITIALIZING | DO_EXCLUSIVE));
    EXPECT_EQ(device->StackSize, 1);
    EXPECT_EQ(device->DeviceType, ULONG(FILE_DEVICE_SOUND));
    EXPECT_EQ(device->Characteristics, ULONG(FILE_DEVICE_SECURE_OPEN));
    EXPECT_EQ(device->DriverObject, driver_);
    EXPECT_EQ(driver_->DeviceObject, device);
    EXPECT_EQ(device->NextDevice, before);
    EXPECT_EQ(device->DeviceObjectExtension->DeviceObject, device);
    ASSERT_NE(device->DeviceExtension, nullptr);
    EXPECT_GE(static_cast<char*>(device->DeviceExtension), reinterpret_cast<char*>(device + 1));
    const auto* ext = static_cast<const UCHAR*>(device->DeviceExtension);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ext[i], 0) << "extension byte " << i;

    device->Flags &= ~DO_DEVICE_INITIALIZING;
    HANDLE first, second;
    g.createStatus = STATUS_SUCCESS;
    ASSERT_EQ(zx::io::CreateFile(L"\\Device\\IoTestExclusive", FILE_ALL_ACCESS, UserMode, &first), STATUS_SUCCESS)
        << "an endpoint by its zero-filled extension's role";
    EXPECT_EQ(zx::io::CreateFile(L"\\Device\\IoTestExclusive", FILE_ALL_ACCESS, UserMode, &second),
              STATUS_ACCESS_DENIED);
    ZwClose(first);

    zx::faults::FailNth(zx::faults::Kind::PoolAllocation, 1);
    PDEVICE_OBJECT failed = nullptr;
    UNICODE_STRING other = Name(L"\\Device\\IoTestFails");
    EXPECT_EQ(IoCreateDevice(driver_, 0, &other, FILE_DEVICE_UNKNOWN, 0, FALSE, &failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(driver_->DeviceObject, device);
    zx::faults::FailNth(zx::faults::Kind::IrpAllocation, 1);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);

    // Attaching goes to the top of the stack; opens go to the top too.
    PDEVICE_OBJECT filter1 = MakeDevice(Role::Filter, nullptr, endpoint_);
    PDEVICE_OBJECT filter2 = MakeDevice(Role::Filter, nullptr, endpoint_);
    EXPECT_EQ(static_cast<Extension*>(filter2->DeviceExtension)->lower, filter1);
    EXPECT_EQ(filter1->StackSize, 2);
    EXPECT_EQ(filter2->StackSize, 3);
    EXPECT_EQ(endpoint_->AttachedDevice, filter1);
    EXPECT_EQ(filter2->DeviceObjectExtension->AttachedTo, filter1);
    EXPECT_EQ(IoGetAttachedDevice(endpoint_), filter2);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(endpoint_);
    EXPECT_EQ(top, filter2);
    EXPECT_EQ(zx::ob::OutstandingDriverReferences().size(), 1u);
    ObDereferenceObject(top);
    g = Driver{};
    HANDLE h = Open();
    EXPECT_EQ(g.filterDispatches, 2);
    EXPECT_EQ(g.creates, 1);
    ZwClose(h);
    IoDetachDevice(filter1);
    EXPECT_EQ(filter1->AttachedDevice, nullptr);
    EXPECT_EQ(filter2->DeviceObjectExtension->AttachedTo, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(endpoint_), filter1);
    static_cast<Extension*>(filter2->DeviceExtension)->lower = nullptr;
}

TEST_F(Io, ShutdownPnpPowerAndSimpleRequests) {
    PDEVICE_OBJECT second = MakeDevice(Role::Endpoint);
    EXPECT_EQ(IoRegisterShutdownNotification(endpoint_), STATUS_SUCCESS);
    EXPECT_EQ(IoRegisterShutdownNotification(second), STATUS_SUCCESS);
    zx::io::NotifyShutdown();
    EXPECT_EQ(g.shutdowns, 2);
    IoDeleteDevice(second);  // drops its registration
    zx::io::NotifyShutdown();
    EXPECT_EQ(g.shutdowns, 3);
    IoUnregisterShutdownNotification(endpoint_);
    zx::io::NotifyShutdown();
    EXPECT_EQ(g.shutdowns, 3);

    ULONG_PTR information = 1;
    EXPECT_EQ(zx::io::SendPnpRequest(endpoint_, IRP_MN_QUERY_CAPABILITIES, nullptr, &information), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(information, 0u);
    POWER_STATE state;
    state.SystemState = PowerSystemWorking;
    EXPECT_EQ(zx::io::SendPowerRequest(endpoint_, IRP_MN_SET_POWER, SystemPowerState, state), STATUS_INVALID_DEVICE_REQUEST)
        << "the driver's dispatch routes power to the default handler";

    HANDLE h = Open();
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(zx::io::SendSimpleRequest(h, IRP_MJ_READ, &iosb), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    ZwClose(h);
    auto links = zx::io::SymbolicLinksCreatedByDrivers();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], u"\\DosDevices\\IoTestEndpoint");
}

}  // namespace
