// The power manager: power IRPs to device stacks, one at a time per stack,
// and PoRequestPowerIrp for drivers that own their device's power policy.
//
// A stack is known by its physical device object (the bottom of the stack).
// The thread that sends a power request to a stack holds the stack until the
// request and every request that drivers made meanwhile have been sent. A
// driver's request therefore never runs inside another power request: the
// framework asks for its device power state while it handles a system power
// request, and that device request follows once the system request is done.
#include <wdm.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "io_private.h"
#include "zx/irql.h"
#include "zx/power.h"

namespace {

struct DriverRequest {
    PDEVICE_OBJECT target;
    UCHAR minorFunction;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

struct StackPower {
    bool held = false;
    std::deque<DriverRequest> queued;
};

std::mutex g_lock;
std::condition_variable g_released;
std::map<PDEVICE_OBJECT, StackPower> g_stacks;
std::mutex g_observerLock;
zx::po::RequestObserver g_observer;

PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device) {
    while (device->DeviceObjectExtension && device->DeviceObjectExtension->AttachedTo)
        device = device->DeviceObjectExtension->AttachedTo;
    return device;
}

void Observe(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state) {
    zx::po::RequestObserver observer;
    {
        std::lock_guard<std::mutex> guard(g_observerLock);
        observer = g_observer;
    }
    if (observer) observer(pdo, minorFunction, type, state);
}

// One power IRP to the current top of the stack; the caller holds the stack.
NTSTATUS SendOne(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state,
                 IO_STATUS_BLOCK* iosb) {
    Observe(pdo, minorFunction, type, state);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = zx::io::detail::AllocateThreadIrp(top->StackSize, false);
    // Power requests start out successful: a driver that passes one down
    // without looking at it does not fail it.
    irp->IoStatus.Status = STATUS_SUCCESS;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minorFunction;
    stack->Parameters.Power.Type = type;
    stack->Parameters.Power.State = state;
    stack->Parameters.Power.ShutdownType = type == SystemPowerState && state.SystemState != PowerSystemWorking
                                               ? PowerActionSleep
                                               : PowerActionNone;
    NTSTATUS status = zx::io::detail::CallAndWait(top, irp, iosb);
    ObDereferenceObject(top);
    return status;
}

void Hold(PDEVICE_OBJECT pdo) {
    std::unique_lock<std::mutex> guard(g_lock);
    g_released.wait(guard, [&] { return !g_stacks[pdo].held; });
    g_stacks[pdo].held = true;
}

// Sends the drivers' requests queued on the stack, then lets it go.
void DrainAndRelease(PDEVICE_OBJECT pdo) {
    for (;;) {
        DriverRequest request;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            StackPower& stack = g_stacks[pdo];
            if (stack.queued.empty()) {
                g_stacks.erase(pdo);
                g_released.notify_all();
                return;
            }
            request = stack.queued.front();
            stack.queued.pop_front();
        }
        IO_STATUS_BLOCK iosb{};
        SendOne(pdo, request.minorFunction, DevicePowerState, request.state, &iosb);
        if (request.completion)
            request.completion(request.target, request.minorFunction, request.state, request.context, &iosb);
    }
}

}  // namespace

namespace zx::po {

NTSTATUS SendRequest(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "power request")) return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = BottomOf(device);
    Hold(pdo);
    NTSTATUS status = SendOne(pdo, minorFunction, type, state, nullptr);
    DrainAndRelease(pdo);
    return status;
}

void SetRequestObserver(RequestObserver observer) {
    std::lock_guard<std::mutex> guard(g_observerLock);
    g_observer = std::move(observer);
}

}  // namespace zx::po

// Drivers ask for device power states only (IRP_MN_SET_POWER and
// IRP_MN_QUERY_POWER); the machine has no wake signalling, so wait-wake
// requests are refused as an invalid minor function. The IRP is allocated
// when the request is sent, so *Irp is null on return. The completion
// function runs at PASSIVE_LEVEL once the IRP has completed.
EXTERN_C NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (Irp) *Irp = nullptr;
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp")) return STATUS_UNSUCCESSFUL;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER_2;
    if (!DeviceObject) return STATUS_INVALID_PARAMETER_1;
    PDEVICE_OBJECT pdo = BottomOf(DeviceObject);
    DriverRequest request{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    bool sendHere = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        StackPower& stack = g_stacks[pdo];
        stack.queued.push_back(request);
        // A stack that nobody holds gets a sender: this thread when it runs
        // at passive level, else the passive-level worker.
        if (!stack.held) {
            stack.held = true;
            sendHere = KeGetCurrentIrql() == PASSIVE_LEVEL;
            if (!sendHere) zx::io::detail::PostPassiveWork([pdo] { DrainAndRelease(pdo); });
        }
    }
    if (sendHere) DrainAndRelease(pdo);
    return STATUS_PENDING;
}
