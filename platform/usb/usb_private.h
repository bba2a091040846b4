// Inside the USB bus: the per-port state behind a physical device object,
// its pipes and queued transfers. Everything here is guarded by the host
// controller's lock; IRPs are completed only after it is released.
#pragma once

#include <usbdi.h>
#include <usbdlib.h>

#include <atomic>
#include <deque>
#include <map>
#include <vector>

#include "zx/usb_bus.h"

namespace zx::usb {

constexpr uint64_t kFrameTime = 10000;     // 1 ms in 100 ns units
constexpr uint64_t kMicroframeTime = 1250;  // 125 us

// A request the bus finishes once the lock is released. A queued transfer
// gets here only once its cancel routine has been taken back under the lock
// (Port::State::FinishTransfer), so the completion is the bus's alone.
struct Completion {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
    // The pipe the transfer waited on (null for other requests): completions
    // of one pipe keep their order, those of different pipes may run on
    // different threads.
    const void* pipe = nullptr;
};

// Completes each request.
void CompleteAll(std::vector<Completion>& done);
// The NTSTATUS a URB's USBD status is reported with.
NTSTATUS StatusFor(USBD_STATUS status);
USBD_STATUS PacketStatus(Handshake handshake);

PDEVICE_OBJECT CreatePhysicalDevice(Port& port);
void DeletePhysicalDevice(PDEVICE_OBJECT pdo);

struct Transfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    // Isochronous: the first packet's slot (frame, or microframe at high
    // speed, counted from boot) and how many packets have moved.
    uint64_t startSlot = 0;
    uint32_t packets = 0;
    uint32_t serviced = 0;
    // Bulk: bytes moved.
    uint32_t done = 0;
};

struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    int interfaceNumber = 0;
    USB_ENDPOINT_DESCRIPTOR endpoint{};
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    bool halted = false;
    bool inReady = false;  // bulk IN: the device may have data
    std::deque<Transfer*> queue;
};

struct InterfaceState {
    int alternateSetting = 0;
    USBD_INTERFACE_HANDLE handle = nullptr;
    std::vector<USBD_PIPE_HANDLE> pipes;
};

struct Port::State final : DeviceLink {
    explicit State(Port& p) : port(p) {}

    Port& port;
    Device* device = nullptr;
    bool connected = false;
    bool suspended = false;  // the device is in D1 to D3
    Speed speed = Speed::Full;
    PDEVICE_OBJECT pdo = nullptr;

    std::vector<uint8_t> configuration;  // the selected configuration descriptor
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    int configurationValue = 0;
    std::map<int, InterfaceState> interfaces;
    std::map<USBD_PIPE_HANDLE, Pipe> pipes;
    std::map<PIRP, std::unique_ptr<Transfer>> transfers;

    // The wire log: a ring of the latest records, oldest at wireHead once
    // it is full; its slots are reused, and with them their payload buffers.
    std::vector<WireRecord> wire;
    size_t wireHead = 0;
    bool logIsochronousPayloads = false;
    bool failControllerName = false;
    bool failHighSpeedQuery = false;
    std::map<uint8_t, uint32_t> asapLead;
    std::atomic<int> busInterfaceReferences{0};

    bool servicing = false;  // a device call is in progress
    bool detachRequested = false;

    void InDataReady(uint8_t endpointAddress) override;
    void Disconnect() override;

    void ResetConfiguration();
    // The device leaves D0 (suspend) or comes back to it.
    void SetSuspended(bool suspend, std::vector<Completion>& done);
    void Detach(std::vector<Completion>& done);
    void FailAll(USBD_STATUS status, std::vector<Completion>& done);
    void FailPipe(Pipe& pipe, USBD_STATUS status, std::vector<Completion>& done);
    // A transfer that has left its pipe's queue is finished, under the
    // controller lock. Whoever takes it out of `transfers` completes it: here,
    // once its cancel routine has been taken back; or, when a cancel has
    // already taken the routine, that cancel
    // routine, which still finds the transfer and completes it as cancelled.
    // So a transfer completes once, and nothing touches its IRP after.
    void FinishTransfer(Pipe& pipe, Transfer* t, NTSTATUS status, std::vector<Completion>& done);
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    void ClosePipes(int interfaceNumber, std::vector<Completion>& done);
    void OpenPipes(int interfaceNumber, PUSB_INTERFACE_DESCRIPTOR descriptor, PUSBD_INTERFACE_INFORMATION info);
    static USBD_PIPE_HANDLE NewHandle();

    // Logs the record with the length that moved and, where kept, its bytes.
    void Record(const WireRecord& record, const uint8_t* data, uint32_t length);
    Answer ControlOnWire(const SetupPacket& setup, uint8_t* data);

    uint64_t SlotTime() const;
    uint32_t SlotsPerFrame() const;
    uint64_t CurrentSlot() const;
    uint32_t FrameOfSlot(uint64_t slot) const;
    uint32_t AsapLead(uint8_t endpointAddress) const;

    // Runs the frame work due by `now`; true while more frames are needed.
    bool Service(uint64_t now, std::vector<Completion>& done);
    bool NeedsFrames() const;
    void ServiceIsochronous(Pipe& pipe, uint64_t endSlot, std::vector<Completion>& done);
    void ServiceBulk(Pipe& pipe, std::vector<Completion>& done);
};

}  // namespace zx::usb
