// The bus driver behind each port's physical device object: the internal
// device-control requests (URBs, port status, controller name), the USBDI
// bus interface, and the PnP and power requests a bus driver answers.
//
// Every request it rejects is completed with its error, so a client's
// completion routine runs for failed submissions too. Transfers that wait
// for the frame clock carry a cancel routine that completes them at once
// with STATUS_CANCELLED.
#include <usbbusif.h>

#include <ntstrsafe.h>

#include <algorithm>

#include "usb_private.h"
#include "zx/io.h"
#include "zx/verifier.h"

namespace zx::usb {
namespace {

// The extension holds just a pointer back to the port, which it does not own. CreatePhysicalDevice
// fills it in, and the dispatch routines that work on a port start from it.
struct PdoExtension {
    Port* port;
};

Port& PortOf(PDEVICE_OBJECT device) { return *static_cast<PdoExtension*>(device->DeviceExtension)->port; }

// An MDL wins over a plain pointer when a URB carries both. Mapping an MDL can fail and give null;
// the callers then treat the buffer as absent, so a transfer with a nonzero length ends in
// USBD_STATUS_INVALID_PARAMETER.
uint8_t* BufferOf(PVOID buffer, PMDL mdl) {
    if (mdl) return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return static_cast<uint8_t*>(buffer);
}

// Records the result in the URB and returns the matching NTSTATUS, but does not complete the IRP.
// The caller of ProcessUrb does that once the controller lock is released.
NTSTATUS Finish(PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    return StatusFor(status);
}

USBD_STATUS ControlStatus(const Answer& answer) {
    return answer.handshake == Handshake::Ack ? USBD_STATUS_SUCCESS : PacketStatus(answer.handshake);
}

// ---------------------------------------------------------------------------
// Cancel

// Completes only a transfer it finds still recorded: one that the frame
// work has finished took its cancel routine back first and is completed
// there (Port::State::FinishTransfer), and may be gone already.
VOID CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held, and the routine has
    // to release it. Doing so first means the spin lock and the controller lock are not held
    // together here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port& port = PortOf(device);
    {
        std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
        Port::State& s = port.state();
        auto it = s.transfers.find(irp);
        if (it == s.transfers.end()) return;
        // The transfer keeps a pipe handle and not a pointer, so a pipe that is no longer there
        // simply isn't found.
        if (Pipe* pipe = s.FindPipe(it->second->pipe)) {
            auto& q = pipe->queue;
            // The map owns the Transfer and the queue holds a plain pointer to it, so the pointer
            // must leave the queue before the map entry is erased. It can stand anywhere in the
            // queue, not just at the front.
            q.erase(std::remove(q.begin(), q.end(), it->second.get()), q.end());
        }
        s.transfers.erase(it);
    }
    // With its map entry gone the IRP belongs to this routine alone. It is completed outside the
    // lock, because completion runs the client's code.
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Puts the transfer on its pipe; the IRP is pending from here on.
void Queue(Port::State& s, Pipe& pipe, PIRP irp, std::unique_ptr<Transfer> transfer, std::vector<Completion>& done) {
    // The pending mark comes before the cancel routine is set, since from then on another thread
    // may go for the IRP. The dispatch routine must then return STATUS_PENDING, even for a
    // transfer that is cancelled below.
    IoMarkIrpPending(irp);
    Transfer* t = transfer.get();
    // Queue order is submission order; IsochronousTransfer relies on the last entry being the
    // latest. Queue and map change together, under the controller lock the caller holds.
    pipe.queue.push_back(t);
    s.transfers[irp] = std::move(transfer);
    IoSetCancelRoutine(irp, CancelTransfer);
    // A non-null result from the second IoSetCancelRoutine means the routine was taken back
    // unused, so the IRP is completed from here. Null means a canceller already took it:
    // CancelTransfer is about to run, will wait for the controller lock and then find the map
    // entry, so the entry must stay.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before the routine was in place: it will not run.
        pipe.queue.pop_back();
        s.transfers.erase(irp);
        t = nullptr;
        static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->UrbHeader.Status =
            USBD_STATUS_CANCELED;
        // Completion waits in the list until the caller has dropped the lock and runs CompleteAll.
        done.push_back({irp, STATUS_CANCELLED, 0});
    }
}

// ---------------------------------------------------------------------------
// URBs

NTSTATUS SelectConfiguration(Port::State& s, PURB urb, std::vector<Completion>& done) {
    // A null descriptor unconfigures the device. Otherwise the device is asked first, then the old
    // pipes go, the descriptor is copied, and the interface list behind the URB's fixed part is
    // walked to open the new pipes.
    auto& sc = urb->UrbSelectConfiguration;
    // The length is measured only up to the interface list, because an unconfigure request may
    // come without one. The loop checks the room for each interface by itself.
    if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    if (!sc.ConfigurationDescriptor) {
        // Waiting transfers are failed while their pipes still exist. The device's answer to
        // SET_CONFIGURATION 0 is not looked at, so unconfiguring succeeds even when the device
        // does not reply.
        s.FailAll(USBD_STATUS_CANCELED, done);
        SetupPacket setup{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
        s.ControlOnWire(setup, nullptr);
        s.ResetConfiguration();
        return Finish(urb, USBD_STATUS_SUCCESS);
    }
    PUSB_CONFIGURATION_DESCRIPTOR given = sc.ConfigurationDescriptor;
    // The copy below reads wTotalLength bytes from the client's pointer, so the client must supply
    // the whole configuration and not just its header. A total smaller than the header is refused.
    if (given->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        given->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        given->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return Finish(urb, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);

    SetupPacket setup{0x00, USB_REQUEST_SET_CONFIGURATION, given->bConfigurationValue, 0, 0};
    Answer answer = s.ControlOnWire(setup, nullptr);
    // A refusal by the device returns before anything is torn down: the old pipes, their transfers
    // and the configuration handle stay as they were.
    if (answer.handshake != Handshake::Ack) return Finish(urb, USBD_STATUS_SET_CONFIG_FAILED);

    s.FailAll(USBD_STATUS_CANCELED, done);
    s.ResetConfiguration();
    // The port keeps its own copy because SelectInterface searches it later, when the client may
    // have freed its descriptor. From here on the code works on the copy.
    s.configuration.assign(reinterpret_cast<const uint8_t*>(given),
                           reinterpret_cast<const uint8_t*>(given) + given->wTotalLength);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s.configuration.data());
    s.configurationValue = config->bConfigurationValue;

    // The interface entries lie back to back and vary in size, since each ends in an array of pipe
    // entries. The cursor moves by each entry's own Length, and the URB's header length marks the
    // end.
    auto* cursor = reinterpret_cast<uint8_t*>(&sc.Interface);
    uint8_t* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    // The list must hold an entry for each interface the configuration counts. With bNumInterfaces
    // 2 and room for one entry, the second pass fails with USBD_STATUS_BUFFER_TOO_SMALL.
    for (UCHAR i = 0; i < config->bNumInterfaces && status == USBD_STATUS_SUCCESS; i++) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        // The fixed part of the entry must fit before its numbers and Length are read. The room
        // for its pipes can be checked only once the descriptor gives the endpoint count.
        if (cursor + GET_USBD_INTERFACE_SIZE(0) > end) {
            status = USBD_STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // The three -1 arguments match any class, subclass and protocol, so the search goes by
        // interface number and alternate setting alone.
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            config, config, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
        if (!descriptor) {
            status = USBD_STATUS_INTERFACE_NOT_FOUND;
            break;
        }
        const size_t need = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        // Length must cover one pipe entry for each endpoint, and the entry must also end inside
        // the URB. This test also guarantees that the cursor moves forward on each pass.
        if (info->Length < need || cursor + need > end) {
            status = USBD_STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // SET_CONFIGURATION already puts each interface in setting 0, so a request goes out only
        // for another setting.
        if (descriptor->bAlternateSetting != 0) {
            SetupPacket select{0x01, USB_REQUEST_SET_INTERFACE, descriptor->bAlternateSetting,
                               descriptor->bInterfaceNumber, 0};
            status = ControlStatus(s.ControlOnWire(select, nullptr));
            if (status != USBD_STATUS_SUCCESS) break;
        }
        s.OpenPipes(descriptor->bInterfaceNumber, descriptor, info);
        cursor += info->Length;
    }
    // A failure at a later interface also drops the pipes opened for earlier ones, so the client
    // is not left with half a configuration and gets no handle.
    if (status != USBD_STATUS_SUCCESS) {
        s.ResetConfiguration();
        return Finish(urb, status);
    }
    // The handle is renewed with each successful selection, and SelectInterface compares against
    // it to turn away one from an earlier configuration.
    s.configurationHandle = Port::State::NewHandle();
    sc.ConfigurationHandle = s.configurationHandle;
    return Finish(urb, USBD_STATUS_SUCCESS);
}

// Changes the alternate setting of one interface and leaves the pipes of the others alone. The old
// pipes are closed only after the device has accepted the new setting, so each error return leaves
// them usable.
NTSTATUS SelectInterface(Port::State& s, PURB urb, std::vector<Completion>& done) {
    auto& si = urb->UrbSelectInterface;
    if (urb->UrbHeader.Length < offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(0))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    // The test for a null handle is needed on its own: on an unconfigured port a URB with a null
    // handle would pass the comparison, and an empty configuration would be parsed.
    if (!s.configurationHandle || si.ConfigurationHandle != s.configurationHandle)
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s.configuration.data());
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        config, config, si.Interface.InterfaceNumber, si.Interface.AlternateSetting, -1, -1, -1);
    if (!descriptor) return Finish(urb, USBD_STATUS_INTERFACE_NOT_FOUND);
    const size_t need = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
    if (si.Interface.Length < need || offsetof(_URB_SELECT_INTERFACE, Interface) + need > urb->UrbHeader.Length)
        return Finish(urb, USBD_STATUS_BUFFER_TOO_SMALL);
    SetupPacket setup{0x01, USB_REQUEST_SET_INTERFACE, descriptor->bAlternateSetting, descriptor->bInterfaceNumber, 0};
    USBD_STATUS status = ControlStatus(s.ControlOnWire(setup, nullptr));
    if (status != USBD_STATUS_SUCCESS) return Finish(urb, status);
    // Closing comes before opening because both work on the same interface number. Transfers still
    // waiting on the old pipes go to the done list and are completed after the lock is released.
    s.ClosePipes(descriptor->bInterfaceNumber, done);
    s.OpenPipes(descriptor->bInterfaceNumber, descriptor, &si.Interface);
    return Finish(urb, USBD_STATUS_SUCCESS);
}

// Handles the abort and the three resets. SYNC_RESET_PIPE resets the host side only,
// SYNC_CLEAR_STALL clears the halt in the device only, and SYNC_RESET_PIPE_AND_CLEAR_STALL does
// both, the device first.
NTSTATUS PipeRequest(Port::State& s, PURB urb, std::vector<Completion>& done) {
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    Pipe* pipe = s.FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe) return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    const USHORT function = urb->UrbHeader.Function;
    // An abort sends nothing to the device, which is why NeedsDevice lets it through on a
    // suspended port. It succeeds on an empty queue too.
    if (function == URB_FUNCTION_ABORT_PIPE) {
        s.FailPipe(*pipe, USBD_STATUS_CANCELED, done);
        return Finish(urb, USBD_STATUS_SUCCESS);
    }
    // A reset needs the pipe idle: its transfers are aborted first.
    if (!pipe->queue.empty()) return Finish(urb, USBD_STATUS_ERROR_BUSY);
    // Isochronous endpoints have no handshake and so cannot stall; for them the request is left
    // out and only the host side is reset.
    if (function != URB_FUNCTION_SYNC_RESET_PIPE && pipe->type != UsbdPipeTypeIsochronous) {
        SetupPacket setup{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                          pipe->endpoint.bEndpointAddress, 0};
        USBD_STATUS status = ControlStatus(s.ControlOnWire(setup, nullptr));
        if (status != USBD_STATUS_SUCCESS) return Finish(urb, status);
    }
    // The host state changes only after the device has cleared its halt. After SYNC_CLEAR_STALL
    // alone the pipe keeps its halted flag, so BulkTransfer goes on refusing transfers until a
    // reset. The next IN transfer sets inReady again.
    if (function != URB_FUNCTION_SYNC_CLEAR_STALL) {
        pipe->halted = false;
        pipe->inReady = false;
    }
    return Finish(urb, USBD_STATUS_SUCCESS);
}

// Control requests on the default pipe: the setup packet, the data stage.
NTSTATUS ControlRequest(Port::State& s, PURB urb, const SetupPacket& setup, uint8_t* data, ULONG* length) {
    // A request with a data stage but no buffer is refused before anything goes on the wire. This
    // also catches an MDL that could not be mapped.
    if (setup.length && !data) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    Answer answer = s.ControlOnWire(setup, data);
    if (answer.handshake != Handshake::Ack) return Finish(urb, PacketStatus(answer.handshake));
    // The client's length field becomes the count in the answer: a client that asks for 255 bytes
    // of an 18-byte descriptor reads back 18. On failure the field keeps the requested length.
    if (length) *length = answer.length;
    return Finish(urb, USBD_STATUS_SUCCESS);
}

// Gives the recipient bits of the setup packet's request type: 0 device, 1 interface, 2 endpoint,
// 3 other. The device functions fall to the default, so a new function with another recipient must
// be added here or it will be addressed to the device.
UCHAR RecipientOf(USHORT function) {
    switch (function) {
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return 1;
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return 2;
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: return 3;
    default: return 0;
    }
}

// The USB driver stack's limits on the packets of one isochronous URB: at
// most 255 at full speed, one a frame; at most 1024 at high speed, and whole
// frames of them. The stand-in's isochronous endpoints are polled every
// microframe (bInterval 1), so a high-speed frame holds eight packets.
const uint32_t kMaxFullSpeedIsoPackets = 255;
const uint32_t kMaxHighSpeedIsoPackets = 1024;

// At high speed, with eight slots a frame, 1024 packets pass and 12 do not, since 12 leaves half a
// frame over. At full speed 255 pass and 256 do not. Zero needs its own test because it divides
// evenly by anything.
bool IsoPacketCountFits(const Port::State& s, uint32_t packets) {
    const uint32_t most = s.speed == Speed::High ? kMaxHighSpeedIsoPackets : kMaxFullSpeedIsoPackets;
    return packets != 0 && packets <= most && packets % s.SlotsPerFrame() == 0;
}

// Checks the URB, picks the first slot, marks the packets already too late and queues the rest for
// the frame work. A slot is a frame at full speed and a microframe at high speed, and each packet
// takes one, so a transfer covers the slots from start up to start + packets.
NTSTATUS IsochronousTransfer(Port::State& s, PIRP irp, PURB urb, std::vector<Completion>& done) {
    auto& iso = urb->UrbIsochronousTransfer;
    Pipe* pipe = s.FindPipe(iso.PipeHandle);
    if (!pipe) return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    const bool in = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const uint32_t packets = iso.NumberOfPackets;
    if (pipe->type != UsbdPipeTypeIsochronous || in != bool(USB_ENDPOINT_DIRECTION_IN(pipe->endpoint.bEndpointAddress)))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    // The packet count is checked first, which keeps the size computation small and free of
    // overflow. The URB structure already contains one packet descriptor, hence one is subtracted.
    // After this test the packet array can be read up to its last entry.
    if (!IsoPacketCountFits(s, packets) ||
        urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets) - sizeof(USBD_ISO_PACKET_DESCRIPTOR))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    uint8_t* buffer = BufferOf(iso.TransferBuffer, iso.TransferBufferMDL);
    if (iso.TransferBufferLength && !buffer) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    // The low 11 bits of wMaxPacketSize are the packet size; the bits above them count additional
    // transactions. A value of 0x1400 therefore gives 1024.
    const uint32_t maxPacket = pipe->endpoint.wMaxPacketSize & 0x7FF;
    // A packet runs from its own offset to the next one's, and the last to the end of the buffer.
    // Offsets 0, 188 and 376 with a length of 564 make three packets of 188 bytes. Equal offsets
    // make an empty packet, which is allowed; a falling offset is refused. The size limit is
    // applied to OUT packets only.
    for (uint32_t i = 0; i < packets; i++) {
        const uint32_t offset = iso.IsoPacket[i].Offset;
        const uint32_t next = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
        if (offset > next || next > iso.TransferBufferLength) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        if (!in && next - offset > maxPacket) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    }

    const uint64_t current = s.CurrentSlot();
    const uint64_t perFrame = s.SlotsPerFrame();
    uint64_t queuedEnd = 0;  // the slot after the last queued transfer
    if (!pipe->queue.empty()) {
        Transfer* last = pipe->queue.back();
        // A last transfer that starts at slot 800 with 64 packets gives 864, the first slot still
        // free on this pipe.
        queuedEnd = last->startSlot + last->packets;
    }
    uint64_t start;
    // While the queue still reaches the current slot, the new transfer follows without a gap. If
    // it is empty or has fallen behind, the start moves to a frame boundary a few frames ahead: at
    // slot 805 with eight slots a frame and a lead of 2, (100 + 2) * 8 = 816.
    if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        if (!pipe->queue.empty() && queuedEnd >= current)
            start = queuedEnd;
        else
            start = (current / perFrame + s.AsapLead(pipe->endpoint.bEndpointAddress)) * perFrame;
    } else {
        // A start frame less than USBD_ISO_START_FRAME_RANGE from the current
        // one, ahead or behind, is taken.
        const int64_t currentFrame = int64_t(current / perFrame);
        // Taking the difference in 32 bits and reading it as signed gives the right distance
        // across a wrap of the frame number: start frame 2 seen from 0xFFFFFFFE is 4 ahead.
        const int32_t ahead = static_cast<int32_t>(iso.StartFrame - s.FrameOfSlot(current));
        // The last condition covers the time soon after the slot count began: in frame 5, a start
        // 10 frames back is within range but would give a negative frame, which becomes a huge
        // slot number when made unsigned.
        if (ahead <= -int32_t(USBD_ISO_START_FRAME_RANGE) || ahead >= int32_t(USBD_ISO_START_FRAME_RANGE) ||
            currentFrame + ahead < 0)
            return Finish(urb, USBD_STATUS_BAD_START_FRAME);
        start = uint64_t(currentFrame + ahead) * perFrame;
        // A gap after the queued transfers is fine, an overlap is not. This keeps the queue in
        // slot order with one packet a slot.
        if (!pipe->queue.empty() && start < queuedEnd) return Finish(urb, USBD_STATUS_BAD_START_FRAME);
    }
    // The start frame is written back, which is how a client that asked for ASAP learns where its
    // transfer landed.
    iso.StartFrame = s.FrameOfSlot(start);
    // The packets of slots already over (frames; microframes at high speed)
    // are not sent: each reports itself late.
    const uint32_t late = start < current ? uint32_t(std::min<uint64_t>(current - start, packets)) : 0;
    // With start 800, current slot 803 and 8 packets, three are late: packets 0 to 2 report it and
    // 3 to 7 stay pending. When all are late the transfer is still queued and returns
    // STATUS_PENDING.
    for (uint32_t i = 0; i < packets; i++) {
        iso.IsoPacket[i].Status = i < late ? USBD_STATUS_ISO_NA_LATE_USBPORT : USBD_STATUS_PENDING;
        // IN lengths start at zero, so a packet that is not sent shows no data.
        if (in) iso.IsoPacket[i].Length = 0;
    }
    iso.ErrorCount = late;
    iso.Hdr.Status = USBD_STATUS_PENDING;

    auto transfer = std::make_unique<Transfer>();
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->pipe = pipe->handle;
    transfer->buffer = buffer;
    transfer->length = iso.TransferBufferLength;
    transfer->startSlot = start;
    transfer->packets = packets;
    // The late packets count as dealt with from the start, in step with the ErrorCount set above.
    transfer->serviced = late;
    Queue(s, *pipe, irp, std::move(transfer), done);
    return STATUS_PENDING;
}

// Serves bulk and interrupt pipes alike. It only checks and queues; the dispatch routine then
// requests the frame work that moves the data.
NTSTATUS BulkTransfer(Port::State& s, PIRP irp, PURB urb, std::vector<Completion>& done) {
    auto& bulk = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    Pipe* pipe = s.FindPipe(bulk.PipeHandle);
    if (!pipe) return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    const bool in = (bulk.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if ((pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) ||
        in != bool(USB_ENDPOINT_DIRECTION_IN(pipe->endpoint.bEndpointAddress)))
        return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    uint8_t* buffer = BufferOf(bulk.TransferBuffer, bulk.TransferBufferMDL);
    if (bulk.TransferBufferLength && !buffer) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
    // A halted pipe takes no new transfers until PipeRequest resets it. A client that resubmits
    // from its completion routine gets this error at once instead of a wait.
    if (pipe->halted) return Finish(urb, USBD_STATUS_ENDPOINT_HALTED);
    bulk.Hdr.Status = USBD_STATUS_PENDING;
    auto transfer = std::make_unique<Transfer>();
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->pipe = pipe->handle;
    transfer->buffer = buffer;
    transfer->length = bulk.TransferBufferLength;
    // An IN transfer asks the device once at the next frame end; after a NAK
    // it waits for the device to say it has data.
    if (in) pipe->inReady = true;
    Queue(s, *pipe, irp, std::move(transfer), done);
    return STATUS_PENDING;
}

// The URB functions Windows accepts only at PASSIVE_LEVEL, by name.
const char* PassiveOnlyFunction(USHORT function) {
    // The name serves both as the answer and as text for the verifier report; null means the
    // function has no IRQL limit here. Control requests are not listed although they also run on
    // the bus thread, so they may be sent at raised IRQL.
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return "URB_FUNCTION_SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE: return "URB_FUNCTION_SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE: return "URB_FUNCTION_ABORT_PIPE";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_SYNC_RESET_PIPE: return "URB_FUNCTION_SYNC_RESET_PIPE";
    case URB_FUNCTION_SYNC_CLEAR_STALL: return "URB_FUNCTION_SYNC_CLEAR_STALL";
    default: return nullptr;
    }
}

// Transfers queue on their pipes and the frame number is the bus's own
// answer; everything else is work for the bus thread.
bool RunsOnBusThread(USHORT function) {
    return function != URB_FUNCTION_ISOCH_TRANSFER && function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
           function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
}

// What a suspended port still answers: requests that need no device.
bool NeedsDevice(USHORT function) {
    return function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER && function != URB_FUNCTION_ABORT_PIPE;
}

// Must be called with the controller lock held. STATUS_PENDING means the transfer was queued, or
// was cancelled while being queued and is in the done list; either way the caller must leave the
// IRP alone. With any other status the caller completes it. Other IRPs that end as a side effect
// go into the done list.
NTSTATUS ProcessUrb(Port::State& s, PIRP irp, PURB urb, std::vector<Completion>& done) {
    const USHORT function = urb->UrbHeader.Function;
    if (!s.connected) return Finish(urb, USBD_STATUS_DEVICE_GONE);
    if (s.suspended && NeedsDevice(function)) {
        // The two statuses are set by hand because StatusFor would turn this USBD status into
        // STATUS_UNSUCCESSFUL, while a suspended port answers STATUS_DEVICE_NOT_READY.
        urb->UrbHeader.Status = USBD_STATUS_DEV_NOT_RESPONDING;
        return STATUS_DEVICE_NOT_READY;
    }
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(s, urb, done);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(s, urb, done);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: return PipeRequest(s, urb, done);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER))
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        urb->UrbGetCurrentFrameNumber.FrameNumber = s.port.Controller().CurrentFrame();
        return Finish(urb, USBD_STATUS_SUCCESS);
    case URB_FUNCTION_ISOCH_TRANSFER: return IsochronousTransfer(s, irp, urb, done);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return BulkTransfer(s, irp, urb, done);

    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        auto& d = urb->UrbControlDescriptorRequest;
        if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST))
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        // The value holds the descriptor type in its high byte and the index in its low byte, so
        // type 2, index 1 becomes 0x0201. The setup packet's length has 16 bits: a buffer of 70000
        // bytes is cut to 65535, where a plain cast would ask for 4464.
        SetupPacket setup{UCHAR(0x80 | RecipientOf(function)), USB_REQUEST_GET_DESCRIPTOR,
                          USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index), d.LanguageId,
                          USHORT(d.TransferBufferLength > 0xFFFF ? 0xFFFF : d.TransferBufferLength)};
        return ControlRequest(s, urb, setup, BufferOf(d.TransferBuffer, d.TransferBufferMDL), &d.TransferBufferLength);
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        auto& v = urb->UrbControlVendorClassRequest;
        if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                            function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        // Direction, type and recipient are combined into one byte: a vendor request that reads
        // from an interface gives 0x80 | 0x40 | 1 = 0xC1. The client's reserved bits are added as
        // they come.
        const UCHAR type = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN ? 0x80 : 0x00) | (vendor ? 0x40 : 0x20) |
                           RecipientOf(function) | v.RequestTypeReservedBits;
        SetupPacket setup{type, v.Request, v.Value, v.Index,
                          USHORT(v.TransferBufferLength > 0xFFFF ? 0xFFFF : v.TransferBufferLength)};
        return ControlRequest(s, urb, setup, BufferOf(v.TransferBuffer, v.TransferBufferMDL), &v.TransferBufferLength);
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        auto& g = urb->UrbControlGetStatusRequest;
        SetupPacket setup{UCHAR(0x80 | RecipientOf(function)), USB_REQUEST_GET_STATUS, 0, g.Index, 2};
        return ControlRequest(s, urb, setup, BufferOf(g.TransferBuffer, g.TransferBufferMDL), &g.TransferBufferLength);
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
        auto& f = urb->UrbControlFeatureRequest;
        // This relies on the numeric order of the function codes: among the cases listed here, the
        // three SET_FEATURE codes come before the three CLEAR_FEATURE codes.
        const bool set = function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
        SetupPacket setup{RecipientOf(function), UCHAR(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE),
                          f.FeatureSelector, f.Index, 0};
        return ControlRequest(s, urb, setup, nullptr, nullptr);
    }
    case URB_FUNCTION_GET_CONFIGURATION: {
        auto& g = urb->UrbControlGetConfigurationRequest;
        SetupPacket setup{0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1};
        return ControlRequest(s, urb, setup, BufferOf(g.TransferBuffer, g.TransferBufferMDL), &g.TransferBufferLength);
    }
    case URB_FUNCTION_GET_INTERFACE: {
        auto& g = urb->UrbControlGetInterfaceRequest;
        SetupPacket setup{0x81, USB_REQUEST_GET_INTERFACE, 0, g.Interface, 1};
        return ControlRequest(s, urb, setup, BufferOf(g.TransferBuffer, g.TransferBufferMDL), &g.TransferBufferLength);
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& c = urb->UrbControlTransfer;
        // Only the default pipe takes control transfers. It is named either by the flag or by a
        // null handle, and a handle without the flag is refused.
        if (!(c.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) && c.PipeHandle)
            return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        SetupPacket setup;
        setup.requestType = c.SetupPacket[0];
        setup.request = c.SetupPacket[1];
        // The 16-bit fields of a setup packet are little endian: bytes 0x00, 0x01 give 0x0100.
        setup.value = USHORT(c.SetupPacket[2] | c.SetupPacket[3] << 8);
        setup.index = USHORT(c.SetupPacket[4] | c.SetupPacket[5] << 8);
        // The length sent comes from the buffer length; bytes 6 and 7 of the client's packet are
        // not read. The direction comes from the packet's own request type, not from the transfer
        // flags.
        setup.length = USHORT(c.TransferBufferLength > 0xFFFF ? 0xFFFF : c.TransferBufferLength);
        return ControlRequest(s, urb, setup, BufferOf(c.TransferBuffer, c.TransferBufferMDL), &c.TransferBufferLength);
    }
    default: return Finish(urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// ---------------------------------------------------------------------------
// Internal device control

NTSTATUS ControllerName(Port& port, PVOID argument1, PVOID argument2, ULONG_PTR* information) {
    auto* reply = static_cast<PUSB_HUB_NAME>(argument1);
    // The second argument is not a pointer here but the size of the reply buffer, carried in a
    // pointer-sized field.
    const auto length = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument2));
    if (!reply) return STATUS_INVALID_PARAMETER;
    if (length < sizeof(USB_HUB_NAME)) return STATUS_BUFFER_TOO_SMALL;
    if (port.state().failControllerName) return STATUS_UNSUCCESSFUL;
    const std::u16string& name = port.Controller().Name();
    const ULONG bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    const ULONG room = length - offsetof(USB_HUB_NAME, HubName);
    // A name that does not fit is cut to whole characters and still succeeds. With a 20-byte name
    // and a 17-byte buffer, 13 bytes are left after the length field, so 12 are copied.
    // ActualLength gives the full 20, from which the client can tell that it was cut.
    const ULONG copied = bytes < room ? bytes : room & ~1u;
    reply->ActualLength = bytes;
    memcpy(reply->HubName, name.data(), copied);
    // The terminator is written only if there is room for it after the name; it is counted neither
    // in ActualLength nor in the information value.
    if (copied + sizeof(WCHAR) <= room) reply->HubName[copied / sizeof(WCHAR)] = 0;
    *information = offsetof(USB_HUB_NAME, HubName) + copied;
    return STATUS_SUCCESS;
}

// Requests that end here break out of the switch to the completion at the bottom. Those that were
// marked pending return straight away, because their IRP may already be completed and freed.
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    Port& port = PortOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR information = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (!urb) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const USHORT function = urb->UrbHeader.Function;
        // The IRQL is checked before the hand-over, since only here is it still the caller's. A
        // request that fails the check is reported and rejected, and does not reach the port.
        if (const char* name = PassiveOnlyFunction(function); name && KeGetCurrentIrql() > PASSIVE_LEVEL) {
            zx::verifier::Report("USB_URB_ABOVE_PASSIVE_LEVEL",
                                 "%s sent at IRQL %u: Windows accepts it only at PASSIVE_LEVEL", name,
                                 unsigned(KeGetCurrentIrql()));
            urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
        if (RunsOnBusThread(function)) {
            // The IRP is marked first because the bus thread may complete it before RunOnBusThread
            // returns; after that call this routine no longer touches it. The lambda refers to the
            // port, which must outlive the queued work.
            IoMarkIrpPending(irp);
            port.Controller().RunOnBusThread([&port, irp, urb] {
                std::vector<Completion> done;
                NTSTATUS result;
                {
                    std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
                    // The result here is a final status: the two functions that can return
                    // STATUS_PENDING do not run on the bus thread.
                    result = ProcessUrb(port.state(), irp, urb, done);
                }
                // The client's completion routines run at DISPATCH_LEVEL, after the lock is
                // released. Transfers ended by this request are completed before the request
                // itself, so a client that waits for its abort has had them all back by then.
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                CompleteAll(done);
                irp->IoStatus.Status = result;
                irp->IoStatus.Information = 0;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                KeLowerIrql(old);
            });
            return STATUS_PENDING;
        }
        std::vector<Completion> done;
        {
            std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
            status = ProcessUrb(port.state(), irp, urb, done);
        }
        // This completes a transfer that was cancelled while being queued. For such a transfer the
        // status is still STATUS_PENDING, so the test below keeps the IRP from being completed a
        // second time.
        CompleteAll(done);
        if (status == STATUS_PENDING) {
            port.Controller().RequestFrameWork();
            return STATUS_PENDING;
        }
        break;
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* bits = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (!bits) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        *bits = port.IsConnected() ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        status = STATUS_SUCCESS;
        break;
    }
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
        // The guard ends with this block, so the name is read under the lock but the IRP is
        // completed without it.
        std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
        status = ControllerName(port, stack->Parameters.Others.Argument1, stack->Parameters.Others.Argument2,
                                &information);
        break;
    }
    default: break;
    }
    // The information value is zero except for the controller name. The status is returned from
    // the local variable because the IRP may be gone after completion.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---------------------------------------------------------------------------
// The USBDI bus interface

void BusReference(PVOID context) { static_cast<Port*>(context)->state().busInterfaceReferences++; }
// The references are only counted: nothing is freed when the count falls to zero. QueryInterface
// takes one for the caller, who gives it back through this function.
void BusDereference(PVOID context) { static_cast<Port*>(context)->state().busInterfaceReferences--; }

VOID BusGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
    USBD_GetUSBDIVersion(version);
    if (capabilities) *capabilities = 0;
}

NTSTATUS BusQueryBusTime(PVOID context, PULONG frame) {
    if (!frame) return STATUS_INVALID_PARAMETER;
    *frame = static_cast<Port*>(context)->Controller().CurrentFrame();
    return STATUS_SUCCESS;
}

// Streaming through the bus interface is refused; isochronous data goes through URBs.
NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength, PULONG actualLength) {
    auto& port = *static_cast<Port*>(context);
    if (!bufferLength || !actualLength || level > 1) return STATUS_NOT_SUPPORTED;
    const ULONG total = port.Controller().GetSpeed() == Speed::High ? 480000 : 12000;  // kbit/s
    const std::u16string& name = port.Controller().Name();
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    // The level 1 reply ends in the controller name, so its size depends on the name: a name of 10
    // characters adds 20 bytes to the fixed part.
    const ULONG need = level == 0 ? sizeof(USB_BUS_INFORMATION_LEVEL_0)
                                  : ULONG(offsetof(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString)) + nameBytes;
    *actualLength = need;
    // The needed size has been stored by now, so a client can call with no buffer or a small one,
    // read the size and call again. With an unknown level or a null length pointer nothing is
    // stored.
    if (!buffer || *bufferLength < need) return STATUS_BUFFER_TOO_SMALL;
    if (level == 0) {
        auto* info = static_cast<PUSB_BUS_INFORMATION_LEVEL_0>(buffer);
        info->TotalBandwidth = total;
        info->ConsumedBandwidth = 0;
    } else {
        auto* info = static_cast<PUSB_BUS_INFORMATION_LEVEL_1>(buffer);
        info->TotalBandwidth = total;
        info->ConsumedBandwidth = 0;
        info->ControllerNameLength = nameBytes;
        // The name is copied without a terminator; ControllerNameLength gives its size in bytes.
        memcpy(info->ControllerNameUnicodeString, name.data(), nameBytes);
    }
    return STATUS_SUCCESS;
}

// A port with nothing connected answers FALSE, whatever speed it had before.
BOOLEAN BusIsDeviceHighSpeed(PVOID context) {
    auto& port = *static_cast<Port*>(context);
    return port.IsConnected() && port.ConnectionSpeed() == Speed::High;
}

// The current argument is the status the IRP arrived with. It is handed back for an interface this
// bus does not export, so the request looks untouched to the drivers above.
NTSTATUS QueryInterface(Port& port, PIO_STACK_LOCATION stack, NTSTATUS current) {
    auto& q = stack->Parameters.QueryInterface;
    if (!q.InterfaceType || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) return current;
    if (port.state().failHighSpeedQuery) return STATUS_NOT_SUPPORTED;
    if (q.Version > USB_BUSIF_USBDI_VERSION_1) return STATUS_NOT_SUPPORTED;
    // Version 1 is version 0 with IsDeviceHighSpeed added at the end. A version 0 caller may offer
    // only the smaller structure, so that member is written for version 1 alone; writing it
    // otherwise would run past the caller's buffer.
    const USHORT size = q.Version == USB_BUSIF_USBDI_VERSION_0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                                                               : sizeof(USB_BUS_INTERFACE_USBDI_V1);
    if (!q.Interface || q.Size < size) return STATUS_INVALID_PARAMETER;
    auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bus->Size = size;
    bus->Version = q.Version;
    // The context is the port itself, and the callbacks that use it cast it back. The port must
    // stay alive as long as a client holds the interface.
    bus->BusContext = &port;
    bus->InterfaceReference = BusReference;
    bus->InterfaceDereference = BusDereference;
    bus->GetUSBDIVersion = BusGetUsbdiVersion;
    bus->QueryBusTime = BusQueryBusTime;
    bus->SubmitIsoOutUrb = BusSubmitIsoOutUrb;
    bus->QueryBusInformation = BusQueryBusInformation;
    if (q.Version >= USB_BUSIF_USBDI_VERSION_1) bus->IsDeviceHighSpeed = BusIsDeviceHighSpeed;
    // The exporter takes the first reference for the caller.
    BusReference(&port);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// PnP and power

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Port& port = PortOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The status the IRP came with is the starting value, so requests not handled below keep it.
    // The physical device is the bottom of its stack: IRPs are completed here and not passed down.
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE: status = STATUS_SUCCESS; break;
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
        // The function driver is gone or going: what it left waiting fails,
        // and the device is back to unconfigured.
        std::vector<Completion> done;
        {
            std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
            port.state().FailAll(USBD_STATUS_DEVICE_GONE, done);
            // Surprise removal only fails the waiting transfers. The configuration is kept until
            // the remove request that follows it.
            if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) port.state().ResetConfiguration();
        }
        CompleteAll(done);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->Address = static_cast<ULONG>(port.Number());
        // The device has full power only while the system is working; each sleeping state and
        // shutdown map to D3.
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) caps->DeviceState[s] = PowerDeviceD3;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_INTERFACE: status = QueryInterface(port, stack, status); break;
    default: break;  // not handled by the bus: the status stays as it came
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A device set-power request powers the port: D0 resumes it, D1 to D3
// suspend it (see usb_bus.h).
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Other power requests, among them queries and system power changes, have no effect on the
    // port and simply succeed.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        Port& port = PortOf(device);
        const DEVICE_POWER_STATE d = stack->Parameters.Power.State.DeviceState;
        std::vector<Completion> done;
        {
            std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
            // Suspending can end transfers; they are collected here and completed after the lock
            // is released.
            port.state().SetSuspended(d != PowerDeviceD0, done);
        }
        CompleteAll(done);
        if (d == PowerDeviceD0) port.Controller().RequestFrameWork();
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT, PIRP irp) {
    // The bus has no WMI data of its own, so the status goes back as it came. It is read before
    // completion, after which the IRP may be freed.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// All ports share one driver object, made on the first call. Initialization of a local static runs
// once even if two threads get here together.
PDRIVER_OBJECT HubDriver() {
    static PDRIVER_OBJECT hub = [] {
        PDRIVER_OBJECT d = zx::io::CreateDriverObject(L"ZxUsbHub");
        d->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
        d->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        d->MajorFunction[IRP_MJ_POWER] = DispatchPower;
        d->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
        return d;
    }();
    return hub;
}

}  // namespace

// ---------------------------------------------------------------------------

void CompleteAll(std::vector<Completion>& done) {
    // Must be called without the controller lock, since a completion routine can submit its next
    // transfer from inside IoCompleteRequest. Only the IRP is written here; the URB's own status
    // has to be set by whoever added the entry, as Queue does.
    for (Completion& c : done) {
        c.irp->IoStatus.Status = c.status;
        c.irp->IoStatus.Information = c.information;
        IoCompleteRequest(c.irp, IO_NO_INCREMENT);
    }
    // Emptying the list keeps an IRP from being completed twice if the list is used again.
    done.clear();
}

NTSTATUS StatusFor(USBD_STATUS status) {
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BAD_START_FRAME:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    // Errors without a case of their own, such as a stall or a CRC error, become
    // STATUS_UNSUCCESSFUL, so a client that needs the exact cause must read the URB header.
    default: return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

// A NAK and no answer at all give the same status, so a caller that must tell them apart has to
// look at the handshake itself.
USBD_STATUS PacketStatus(Handshake handshake) {
    switch (handshake) {
    case Handshake::Ack: return USBD_STATUS_SUCCESS;
    case Handshake::Stall: return USBD_STATUS_STALL_PID;
    case Handshake::Corrupt: return USBD_STATUS_CRC;
    case Handshake::Nak:
    case Handshake::NoResponse: break;
    }
    return USBD_STATUS_DEV_NOT_RESPONDING;
}

PDEVICE_OBJECT CreatePhysicalDevice(Port& port) {
    // The counter runs over all ports and InterlockedIncrement returns the new value, so two
    // calls, even at the same time, build different names. The first ends in -1.
    static LONG serial = 0;
    WCHAR name[64];
    RtlStringCchPrintfW(name, ARRAYSIZE(name), L"\\Device\\ZxUsbPdo-%d", InterlockedIncrement(&serial));
    UNICODE_STRING nameString;
    RtlInitUnicodeString(&nameString, name);
    PDEVICE_OBJECT pdo = nullptr;
    // Opens of the names below the device (the interfaces' reference
    // strings) are checked like opens of the device itself.
    NTSTATUS status = IoCreateDevice(HubDriver(), sizeof(PdoExtension), &nameString, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return nullptr;
    // The port pointer must be in place before the initializing flag is cleared, because requests
    // can arrive after that and PortOf would follow a null pointer.
    static_cast<PdoExtension*>(pdo->DeviceExtension)->port = &port;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // The I/O manager clears this flag by itself only for devices created in DriverEntry. Here it
    // must be cleared by hand, or the device cannot be opened.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

// This does not fail or complete anything. Transfers still waiting must have been ended before, as
// the remove request does through FailAll, because CancelTransfer reaches the port through this
// device's extension.
void DeletePhysicalDevice(PDEVICE_OBJECT pdo) { IoDeleteDevice(pdo); }

}  // namespace zx::usb
