#include "test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "zx/io.h"

namespace zx::test {

namespace {

TestDevice* g_device = nullptr;

UNICODE_STRING Name(const wchar_t* text) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, text);
    return u;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

TestDevice::TestDevice() {
    g_device = this;
    driver_ = zx::io::CreateDriverObject(L"ZxWin32Test");
    for (auto& entry : driver_->MajorFunction) entry = &Dispatch;
    UNICODE_STRING device = Name(L"\\Device\\ZxWin32Test");
    UNICODE_STRING link = Name(L"\\DosDevices\\ZxWin32Test");
    EXPECT_EQ(IoCreateDevice(driver_, 0, &device, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device_),
              STATUS_SUCCESS);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
}

TestDevice::~TestDevice() {
    EXPECT_EQ(Held(), 0u) << "requests still held at the end of the test";
    UNICODE_STRING link = Name(L"\\DosDevices\\ZxWin32Test");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device_);
    zx::io::FlushDeferredWork();
    zx::io::DeleteDriverObject(driver_);
    g_device = nullptr;
}

size_t TestDevice::Held() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

NTSTATUS TestDevice::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    TestDevice* self = g_device;
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
        if (self->refuseOpens) return Complete(irp, STATUS_DELETE_PENDING, 0);
        ++self->creates;
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP: ++self->cleanups; return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE: ++self->closes; return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL: return self->Control(irp);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void TestDevice::Cancel(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    TestDevice* self = g_device;
    if (self->deferCancel) {
        ++self->cancels;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        auto it = std::find(self->held_.begin(), self->held_.end(), irp);
        if (it != self->held_.end()) self->held_.erase(it);
    }
    ++self->cancels;
    Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS TestDevice::Control(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    lastRequestorMode = irp->RequestorMode;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
        if (inLength > outLength) return Complete(irp, STATUS_BUFFER_OVERFLOW, outLength);
        return Complete(irp, STATUS_SUCCESS, inLength);
    case kFailWith: {
        NTSTATUS status;
        memcpy(&status, buffer, sizeof status);
        if (outLength) memset(buffer, 0xAB, outLength);
        return Complete(irp, status, outLength);
    }
    case kHold:
    case kHoldDirect: {
        std::lock_guard<std::mutex> guard(lock_);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, &Cancel);
        held_.push_back(irp);
        return STATUS_PENDING;
    }
    case kCompleteHeld: {
        CompleteHeld order;
        memcpy(&order, buffer, sizeof order);
        PIRP target = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!held_.empty()) {
                target = held_.front();
                held_.pop_front();
            }
        }
        // A request whose cancel routine ran is still held with deferCancel.
        if (!target || (!IoSetCancelRoutine(target, nullptr) && !target->Cancel))
            return Complete(irp, STATUS_NOT_FOUND, 0);
        PIO_STACK_LOCATION targetStack = IoGetCurrentIrpStackLocation(target);
        const ULONG targetOut = targetStack->Parameters.DeviceIoControl.OutputBufferLength;
        void* out = target->MdlAddress ? MmGetSystemAddressForMdlSafe(target->MdlAddress, NormalPagePriority)
                                       : target->AssociatedIrp.SystemBuffer;
        if (targetOut && out) memset(out, order.fill, targetOut);
        Complete(target, order.status, order.information);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case kReferenceEvent: {
        HANDLE handle;
        memcpy(&handle, buffer, sizeof handle);
        PVOID object;
        NTSTATUS status =
            ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode, &object, nullptr);
        if (NT_SUCCESS(status)) event_ = static_cast<PKEVENT>(object);
        return Complete(irp, status, 0);
    }
    case kSignalEvent: {
        if (!event_) return Complete(irp, STATUS_NOT_FOUND, 0);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeSetEvent(event_, IO_NO_INCREMENT, FALSE);
        KeLowerIrql(old);
        ObDereferenceObject(event_);
        event_ = nullptr;
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case kNeedsWrite: return Complete(irp, STATUS_SUCCESS, 0);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

}  // namespace zx::test
