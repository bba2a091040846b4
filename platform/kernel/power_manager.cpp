// The power manager: power IRPs to device stacks and PoRequestPowerIrp for
// drivers that own their device's power policy.
//
// A stack is known by its physical device object (the bottom of the stack).
// As on Windows, a stack carries at most one system power request and one
// device power request at a time, and the two may be in it together: a
// policy owner that holds a system request pending while the device request
// it asked for runs (a sleep completes only after its D3) is served. The
// device requests drivers ask for are sent in order, on the power manager's
// passive-level thread, whatever the caller's IRQL; the completion
// function runs on that thread once the IRP has completed. The thread that
// sends a request with SendRequest holds the stack until that request and
// every device request that drivers made meanwhile have been sent.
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
    bool systemHeld = false;  // a system request is in the stack
    bool deviceHeld = false;  // a device request is in the stack
    std::deque<DriverRequest> queued;
    bool Idle() const { return !systemHeld && !deviceHeld && queued.empty(); }
};

std::mutex g_lock;
std::condition_variable g_released;
std::map<PDEVICE_OBJECT, StackPower> g_stacks;
std::mutex g_observerLock;
zx::po::RequestObserver g_observer;
zx::po::CompletionObserver g_completionObserver;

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
    IO_STATUS_BLOCK final{};
    NTSTATUS status = zx::io::detail::CallAndWait(top, irp, &final);
    ObDereferenceObject(top);
    if (iosb) *iosb = final;
    zx::po::CompletionObserver completed;
    {
        std::lock_guard<std::mutex> guard(g_observerLock);
        completed = g_completionObserver;
    }
    if (completed) completed(pdo, minorFunction, type, state, final.Status);
    return status;
}

bool& HeldFlag(StackPower& stack, POWER_STATE_TYPE type) {
    return type == SystemPowerState ? stack.systemHeld : stack.deviceHeld;
}

void Hold(PDEVICE_OBJECT pdo, POWER_STATE_TYPE type) {
    std::unique_lock<std::mutex> guard(g_lock);
    g_released.wait(guard, [&] { return !HeldFlag(g_stacks[pdo], type); });
    HeldFlag(g_stacks[pdo], type) = true;
}

void DrainDeviceRequests(PDEVICE_OBJECT pdo);

// The power manager's passive-level thread: it sends the drivers' device
// requests, one stack's queue after the other. It lives as long as the
// process.
class PowerWorker {
public:
    static PowerWorker& Get() {
        static PowerWorker* worker = new PowerWorker;
        return *worker;
    }
    void Post(PDEVICE_OBJECT pdo) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stacks_.push_back(pdo);
        }
        wake_.notify_one();
    }

private:
    PowerWorker() { std::thread([this] { Run(); }).detach(); }
    void Run() {
        for (;;) {
            PDEVICE_OBJECT pdo;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [&] { return !stacks_.empty(); });
                pdo = stacks_.front();
                stacks_.pop_front();
            }
            DrainDeviceRequests(pdo);
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<PDEVICE_OBJECT> stacks_;
};

// Gives the stack's device slot back, or passes it to the next queued
// driver request; called with g_lock held.
void ReleaseDeviceLocked(PDEVICE_OBJECT pdo) {
    StackPower& stack = g_stacks[pdo];
    if (stack.queued.empty()) {
        stack.deviceHeld = false;
        if (stack.Idle()) g_stacks.erase(pdo);
        g_released.notify_all();
        return;
    }
    PowerWorker::Get().Post(pdo);
}

// Sends the drivers' device requests queued on the stack, in order; the
// caller holds the stack's device slot.
void DrainDeviceRequests(PDEVICE_OBJECT pdo) {
    for (;;) {
        DriverRequest request;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            StackPower& stack = g_stacks[pdo];
            if (stack.queued.empty()) {
                ReleaseDeviceLocked(pdo);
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
    Hold(pdo, type);
    NTSTATUS status = SendOne(pdo, minorFunction, type, state, nullptr);
    std::unique_lock<std::mutex> guard(g_lock);
    if (type == DevicePowerState) {
        ReleaseDeviceLocked(pdo);
    } else {
        g_stacks[pdo].systemHeld = false;
        g_released.notify_all();
    }
    // What the drivers asked for meanwhile is sent before the call returns.
    g_released.wait(guard, [&] {
        auto it = g_stacks.find(pdo);
        return it == g_stacks.end() || (!it->second.deviceHeld && it->second.queued.empty());
    });
    auto it = g_stacks.find(pdo);
    if (it != g_stacks.end() && it->second.Idle()) g_stacks.erase(it);
    return status;
}

void SetRequestObserver(RequestObserver observer) {
    std::lock_guard<std::mutex> guard(g_observerLock);
    g_observer = std::move(observer);
}

void SetCompletionObserver(CompletionObserver observer) {
    std::lock_guard<std::mutex> guard(g_observerLock);
    g_completionObserver = std::move(observer);
}

}  // namespace zx::po

// Drivers ask for device power states only (IRP_MN_SET_POWER and
// IRP_MN_QUERY_POWER); the machine has no wake signalling, so wait-wake
// requests are refused as an invalid minor function. The IRP is allocated
// when the request is sent, so *Irp is null on return. The request is sent
// from a power manager thread, never inside the caller's own call, and the
// completion function runs there at PASSIVE_LEVEL once the IRP has
// completed.
EXTERN_C NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (Irp) *Irp = nullptr;
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp")) return STATUS_UNSUCCESSFUL;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER_2;
    if (!DeviceObject) return STATUS_INVALID_PARAMETER_1;
    PDEVICE_OBJECT pdo = BottomOf(DeviceObject);
    DriverRequest request{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    std::lock_guard<std::mutex> guard(g_lock);
    StackPower& stack = g_stacks[pdo];
    stack.queued.push_back(request);
    // A device slot that nobody holds gets a sender.
    if (!stack.deviceHeld) {
        stack.deviceHeld = true;
        PowerWorker::Get().Post(pdo);
    }
    return STATUS_PENDING;
}
