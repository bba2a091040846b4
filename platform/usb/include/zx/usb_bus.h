// The simulated USB bus as the machine and the tests see it: host
// controllers, each with a name, a speed and its own 32-bit frame counter,
// and hub ports on which devices are plugged. Plugging a device creates the
// physical device object that the bus driver serves: the internal
// device-control requests of usbioctl.h (URBs, port status, controller
// name), the USBDI bus interface, and the PnP and power requests a bus
// driver answers.
//
// Timing: frame n of a controller spans machine time [k, k + 1 ms) with
// n = k / 1 ms + the controller's frame offset. Control transfers, the
// selections and the pipe requests run on the controller's bus thread, as a
// real bus schedules them: IoCallDriver answers STATUS_PENDING and the IRP
// completes at DISPATCH_LEVEL on that thread, without the clock having to
// move (a passive-level caller that waits is never waiting on itself). The
// URB functions Windows accepts only at PASSIVE_LEVEL (selections, pipe
// resets and clear-stalls, abort pipe) are refused above it as a verifier
// violation. Isochronous packets move at the end of their (micro)frame and a
// transfer completes, through its completion routine at DISPATCH_LEVEL, at
// the end of the frame of its last packet. Bulk packets move at the end of
// the frame in which the transfer waits (IN: once the device has data).
// Cancelled transfers complete at once with STATUS_CANCELLED and
// USBD_STATUS_CANCELED.
//
// Completions of one frame end run per pipe. On a sampled frame end the
// pipes' completion routines of that frame run on a thread of their own
// each, as completions of different endpoints run on different processors
// on Windows, and the frame end returns once all of them have; on the other
// frame ends they run one after the other on the advancing thread. Which
// frame ends are sampled is the controller's setting
// (SetCompletionThreadPeriod): none, every one, or one in n of those that
// complete transfers of more than one pipe. The checks of lock order and
// IRQL hold on either path; the threads add real concurrency between pipes.
//
// Device power: while the device is in D1 to D3 (the bus driver saw the
// device set-power request) its port is suspended: nothing moves on its
// pipes, transfers that waited fail with USBD_STATUS_DEV_NOT_RESPONDING, and
// every URB that needs the device fails at once with that URB status and
// STATUS_DEVICE_NOT_READY. Only the current frame number and abort pipe,
// which the bus answers without the device, go through.
//
// ASAP isochronous transfers continue in the slot right after the last
// transfer queued on their pipe; on a pipe with nothing queued they start in
// frame current + lead (the pipe's ASAP lead, 2 frames unless set).
#pragma once

#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zx/usb_device.h"

namespace zx::usb {

class HostController;
class Port;
struct Completion;

// One event on the wire, for tests to look at.
struct WireRecord {
    enum class Kind { Setup, Isochronous, Bulk };
    Kind kind = Kind::Setup;
    uint32_t frame = 0;
    uint32_t microframe = 0;
    uint8_t endpointAddress = 0;  // 0 for the default pipe
    SetupPacket setup;            // Setup only
    Handshake handshake = Handshake::Ack;
    uint32_t length = 0;        // bytes that moved (OUT: sent; IN: received)
    // Those bytes: always for control and bulk transfers, for isochronous
    // packets only while the port logs their payloads.
    std::vector<uint8_t> data;
};

class Port {
public:
    HostController& Controller() const { return controller_; }
    int Number() const { return number_; }

    // Connects the device: the port resets it at the speed the controller
    // and the device share and creates the physical device object. The
    // device must outlive its time on the port.
    PDEVICE_OBJECT Plug(Device& device);
    // The device leaves the bus: the port reads "not connected", waiting and
    // new transfers fail with USBD_STATUS_DEVICE_GONE. The physical device
    // object stays until DeletePdo (after the PnP removal).
    void Unplug();
    // Deletes the physical device object (the device is unplugged first if
    // it still is connected).
    void DeletePdo();

    PDEVICE_OBJECT Pdo() const;
    bool IsConnected() const;
    bool IsSuspended() const;  // the device is in D1 to D3
    Speed ConnectionSpeed() const;
    Device* AttachedDevice() const;

    // What the bus driver has selected: the configuration value (0 when
    // unconfigured) and the alternate setting of an interface (-1 when the
    // interface is not part of the selected configuration).
    int SelectedConfiguration() const;
    int SelectedAlternateSetting(int interfaceNumber) const;
    // Transfers waiting on the port's pipes.
    size_t PendingTransfers() const;

    // Everything that crossed the wire since the last ClearWire, oldest
    // first; the log keeps the latest 65536 records.
    std::vector<WireRecord> Wire() const;
    void ClearWire();
    // Whether isochronous records keep the bytes of their packets (off
    // unless a test asks: streaming moves megabytes a simulated minute).
    void LogIsochronousPayloads(bool on);

    // Faults of the bus side.
    void FailControllerNameQuery(bool fail);  // the request fails
    void FailHighSpeedQuery(bool fail);       // IRP_MN_QUERY_INTERFACE for the USBDI interface fails
    void SetAsapLead(uint8_t endpointAddress, uint32_t frames);

    // References the USBDI interfaces handed out hold (InterfaceReference
    // minus InterfaceDereference); never reported as a leak.
    int BusInterfaceReferences() const;

    Port(HostController& controller, int number);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // The bus driver's per-port state (usb_private.h).
    struct State;
    State& state() const { return *state_; }

private:
    HostController& controller_;
    int number_;
    std::unique_ptr<State> state_;
};

class HostController {
public:
    // An empty name models a controller that reports no name.
    HostController(std::u16string name, Speed speed, int ports = 4);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    const std::u16string& Name() const { return name_; }
    Speed GetSpeed() const { return speed_; }
    size_t PortCount() const { return ports_.size(); }
    Port& GetPort(size_t index) { return *ports_.at(index); }

    // The 32-bit frame counter (1 ms frames).
    uint32_t CurrentFrame() const;
    void SetFrameOffset(uint32_t offset);
    uint32_t FrameOffset() const { return frameOffset_; }

    // The lock of the controller's bus state (ports, pipes, transfers). Never
    // held while a completion routine runs.
    std::recursive_mutex& Lock() const { return lock_; }
    // Asks for the frame work to run at the end of the current frame.
    void RequestFrameWork();

    // Runs work on the controller's bus thread, in order.
    void RunOnBusThread(std::function<void()> work);
    // Waits until the bus thread has run everything posted so far.
    void WaitForBusThread();

    // 0: every frame end completes on the advancing thread; 1: every frame
    // end with more than one pipe's completions hands them to the
    // completion threads; n: one such frame end in n does.
    void SetCompletionThreadPeriod(uint32_t frames) { completionThreadPeriod_ = frames; }
    uint32_t CompletionThreadPeriod() const { return completionThreadPeriod_; }

private:
    void OnFrameEnd();
    struct BusThread;
    struct CompletionThreads;

    std::u16string name_;
    Speed speed_;
    uint32_t frameOffset_ = 0;
    std::unique_ptr<BusThread> busThread_;
    std::unique_ptr<CompletionThreads> completionThreads_;
    std::atomic<uint32_t> completionThreadPeriod_{0};
    uint32_t multiPipeFrameEnds_ = 0;
    std::vector<Completion> spareDone_;  // the last frame end's completion list, kept for its storage  // frame ends
                                         // with more than one pipe's completions, on the advancing thread
    std::vector<std::unique_ptr<Port>> ports_;
    mutable std::recursive_mutex lock_;
    uint64_t scheduledId_ = 0;
    uint64_t scheduledAt_ = 0;
    // The clock's callbacks hold a weak reference, so one that is still
    // queued when the controller goes does nothing.
    std::shared_ptr<HostController*> alive_;
};

}  // namespace zx::usb
