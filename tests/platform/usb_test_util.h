// A USB client for the bus tests: one host controller with an instrument on
// its first port, and the requests a client driver sends to the physical
// device object, built the way a driver builds them.
#pragma once

#include <gtest/gtest.h>
#include <usbbusif.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "zx/clock.h"
#include "zx/instrument.h"
#include "zx/io.h"
#include "zx/usb_bus.h"

namespace zx::test {

// A transfer sent with its own IRP; the completion routine records what it
// saw and keeps the IRP (as a driver's transfer objects do).
struct AsyncTransfer {
    std::vector<uint8_t> block;  // the URB
    std::vector<uint8_t> data;
    PIRP irp = nullptr;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    std::thread::id completedOn;
    uint64_t completedAt = 0;
    NTSTATUS callStatus = STATUS_PENDING;
    // Runs inside the completion routine (at DISPATCH_LEVEL).
    std::function<void(AsyncTransfer&)> onComplete;

    PURB Urb() { return reinterpret_cast<PURB>(block.data()); }
    _URB_ISOCH_TRANSFER& Iso() { return Urb()->UrbIsochronousTransfer; }
    _URB_BULK_OR_INTERRUPT_TRANSFER& Bulk() { return Urb()->UrbBulkOrInterruptTransfer; }
    bool Done() const { return completions > 0; }
    ~AsyncTransfer() {
        if (irp) IoFreeIrp(irp);
    }
};

class UsbBusTest : public testing::Test {
protected:
    void SetUp() override { clock::ResetForTest(); }
    // The controller goes first: its ports fail what still waits, so every
    // IRP is back with its owner before it is freed.
    void TearDown() override {
        controller_.reset();
        transfers_.clear();
        clock::ResetForTest();
    }

    // Plugs the instrument on port 1 of a controller of the given speed.
    void Plug(usb::Speed speed = usb::Speed::Full, const hardware::Instrument::Options& options = {},
              std::u16string name = u"Test Host Controller") {
        instrument_ = std::make_unique<hardware::Instrument>(options);
        controller_ = std::make_unique<usb::HostController>(name, speed);
        port_ = &controller_->GetPort(0);
        pdo_ = port_->Plug(*instrument_);
        ASSERT_NE(pdo_, nullptr);
    }

    // A synchronous internal request, as a driver's SubmitUrbSync sends it.
    NTSTATUS Internal(ULONG code, PVOID argument1, PVOID argument2 = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, pdo_, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.Others.Argument1 = argument1;
        next->Parameters.Others.Argument2 = argument2;
        NTSTATUS status = IoCallDriver(pdo_, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }
    NTSTATUS Submit(PURB urb) { return Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* t = static_cast<AsyncTransfer*>(context);
        t->completions++;
        t->status = irp->IoStatus.Status;
        t->irql = KeGetCurrentIrql();
        t->completedOn = std::this_thread::get_id();
        t->completedAt = clock::Now();
        if (t->onComplete) t->onComplete(*t);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Sends the transfer's URB on its IRP (allocated once, reused).
    void Send(AsyncTransfer& t) {
        if (!t.irp) t.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        else IoReuseIrp(t.irp, STATUS_SUCCESS);
        t.status = STATUS_PENDING;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t.Urb();
        IoSetCompletionRoutine(t.irp, OnComplete, &t, TRUE, TRUE, TRUE);
        t.callStatus = IoCallDriver(pdo_, t.irp);
    }

    AsyncTransfer& NewTransfer() {
        transfers_.push_back(std::make_unique<AsyncTransfer>());
        return *transfers_.back();
    }

    // An ASAP isochronous transfer of `packets` packets of `packetBytes`
    // each (IN: capacity; OUT: bytes sent).
    AsyncTransfer& Isochronous(USBD_PIPE_HANDLE pipe, bool in, uint32_t packets, uint32_t packetBytes) {
        AsyncTransfer& t = NewTransfer();
        t.block.assign(GET_ISO_URB_SIZE(packets), 0);
        t.data.assign(size_t(packets) * packetBytes, 0);
        PrepareIsochronous(t, pipe, in, packets, packetBytes);
        return t;
    }
    static void PrepareIsochronous(AsyncTransfer& t, USBD_PIPE_HANDLE pipe, bool in, uint32_t packets,
                                   uint32_t packetBytes) {
        std::fill(t.block.begin(), t.block.end(), 0);
        auto& iso = t.Iso();
        iso.Hdr.Length = USHORT(t.block.size());
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe;
        iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        iso.TransferBuffer = t.data.data();
        iso.TransferBufferLength = packets * packetBytes;
        iso.NumberOfPackets = packets;
        for (uint32_t i = 0; i < packets; i++) {
            iso.IsoPacket[i].Offset = i * packetBytes;
            iso.IsoPacket[i].Length = in ? 0 : packetBytes;
        }
    }

    AsyncTransfer& BulkTransfer(USBD_PIPE_HANDLE pipe, bool in, std::vector<uint8_t> data, bool shortOk = true) {
        AsyncTransfer& t = NewTransfer();
        t.block.assign(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 0);
        t.data = std::move(data);
        ULONG flags = in ? USBD_TRANSFER_DIRECTION_IN | (shortOk ? USBD_SHORT_TRANSFER_OK : 0) : 0;
        UsbBuildInterruptOrBulkTransferRequest(t.Urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, t.data.data(),
                                               nullptr, ULONG(t.data.size()), flags, nullptr);
        return t;
    }

    std::vector<uint8_t> ReadDescriptor(UCHAR type, ULONG length, NTSTATUS* status = nullptr) {
        std::vector<uint8_t> buffer(length);
        // The URB union, so that the macros' member accesses stay inside it.
        URB request{};
        UsbBuildGetDescriptorRequest(&request, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer.data(),
                                     nullptr, length, nullptr);
        NTSTATUS s = Submit(&request);
        if (status) *status = s;
        buffer.resize(NT_SUCCESS(s) ? request.UrbControlDescriptorRequest.TransferBufferLength : 0);
        return buffer;
    }

    // Reads the configuration descriptor and selects it, every interface at
    // alternate setting 0 (USBD_CreateConfigurationRequest).
    void Configure() {
        std::vector<uint8_t> header = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 136);
        ASSERT_GE(header.size(), 9u);
        configuration_ = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, header[2] | header[3] << 8);
        USHORT size = 0;
        PURB urb = USBD_CreateConfigurationRequest(Config(), &size);
        ASSERT_NE(urb, nullptr);
        ASSERT_EQ(Submit(urb), STATUS_SUCCESS);
        ASSERT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
        configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(urb);
    }
    PUSB_CONFIGURATION_DESCRIPTOR Config() {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
    }

    // Selects (n, a) with a request block the size a driver gives it (208 +
    // 48 per endpoint, larger than needed); returns the pipe handles.
    std::vector<USBD_PIPE_HANDLE> SelectInterface(UCHAR n, UCHAR a, NTSTATUS* status = nullptr) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptor(Config(), n, a);
        EXPECT_NE(d, nullptr);
        if (!d) return {};
        const USHORT length = USHORT(208 + 48 * d->bNumEndpoints);
        std::vector<uint8_t> block(length, 0);
        auto* urb = reinterpret_cast<PURB>(block.data());
        UsbBuildSelectInterfaceRequest(urb, length, configurationHandle_, n, a);
        for (UCHAR i = 0; i < d->bNumEndpoints; i++) {
            urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize = 0xFFFFFFFF;
            urb->UrbSelectInterface.Interface.Pipes[i].PipeFlags = 0;
        }
        NTSTATUS s = Submit(urb);
        if (status) *status = s;
        std::vector<USBD_PIPE_HANDLE> pipes;
        for (ULONG i = 0; i < urb->UrbSelectInterface.Interface.NumberOfPipes; i++)
            pipes.push_back(urb->UrbSelectInterface.Interface.Pipes[i].PipeHandle);
        return pipes;
    }

    std::vector<usb::WireRecord> Setups() {
        std::vector<usb::WireRecord> out;
        for (auto& r : port_->Wire())
            if (r.kind == usb::WireRecord::Kind::Setup) out.push_back(r);
        return out;
    }

    static void AdvanceMs(uint64_t ms) { clock::AdvanceMs(ms); }

    std::unique_ptr<hardware::Instrument> instrument_;
    std::unique_ptr<usb::HostController> controller_;
    usb::Port* port_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<uint8_t> configuration_;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::vector<std::unique_ptr<AsyncTransfer>> transfers_;
};

}  // namespace zx::test
