#include "control/midi_ioctl.h"

#include <wdm.h>

#include "device/device_instance.h"
#include "midi/midi_part.h"
#include "public/ioctl.h"
#include "public/midi_records.h"

namespace {

struct MidiRequest {
    PUCHAR data;
    ULONG inputLength;
    ULONG outputLength;
    PFILE_OBJECT file;
};

MidiRequest RequestOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), stack->Parameters.DeviceIoControl.InputBufferLength,
            stack->Parameters.DeviceIoControl.OutputBufferLength, stack->FileObject};
}

bool HasRecord(const MidiRequest& r) {
    return r.data && r.inputLength >= MIDI_REQUEST_HEADER_BYTES && r.outputLength >= MIDI_REQUEST_HEADER_BYTES;
}

MidiOutRequestOpens* OpensOf(CMidiPart* midi, PFILE_OBJECT file) {
    for (auto& entry : midi->requestOpens)
        if (entry.file == file && entry.opens > 0) return &entry;
    return nullptr;
}

// An open of the MIDI-out port counted for the handle; 0 at the limit.
ULONG OpenForHandle(CMidiPart* midi, PFILE_OBJECT file) {
    if (!OpenMidiOutPort(&midi->outPipe.outPort)) return 0;
    MidiOutRequestOpens* entry = OpensOf(midi, file);
    // Opens never exceed the entries: a free one exists whenever the port
    // took this open.
    for (auto& candidate : midi->requestOpens) {
        if (entry) break;
        if (candidate.opens == 0) entry = &candidate;
    }
    entry->file = file;
    entry->opens++;
    return 1;
}

// Only the handle's own opens: one handle's close never drops an open that
// another handle or a port-class stream holds.
void CloseForHandle(CMidiPart* midi, PFILE_OBJECT file) {
    MidiOutRequestOpens* entry = OpensOf(midi, file);
    if (!entry) return;
    if (--entry->opens == 0) entry->file = nullptr;
    CloseMidiOutPort(&midi->outPipe.outPort);
}

NTSTATUS SendBytes(CMidiPart* midi, const MidiRequest& r, MidiOutRequest* record, CMidiOutPacketizer* packetizer) {
    // The run must lie inside the input: checked so that no sum can wrap.
    ULONGLONG available = r.inputLength - MIDI_REQUEST_HEADER_BYTES;
    if (record->dataOffset > available || record->remaining > available - record->dataOffset)
        return STATUS_INVALID_PARAMETER;
    if (record->port != 0) return STATUS_INVALID_HANDLE;
    const UCHAR* data = r.data + MIDI_REQUEST_HEADER_BYTES;
    const UCHAR* cursor = data + record->dataOffset;
    ULONG remaining = record->remaining;
    record->token = packetizer->PutBytes(record->token, &cursor, &remaining);
    if (record->token.completion == PACK_HALTED) {
        record->dataOffset = ULONGLONG(cursor - data);
        record->remaining = remaining;
    } else if (record->token.completion == PACK_DONE) {
        record->remaining = 0;
    }
    midi->outPipe.SubmitQueued();
    return STATUS_SUCCESS;
}

NTSTATUS Register(CMidiPart* midi, PIRP irp, const MidiRequest& r, MidiInRequest* record) {
    record->result = 0;
    PVOID event = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(ULONG_PTR(record->eventHandle)), SYNCHRONIZE,
                                                *ExEventObjectType, irp->RequestorMode, &event, nullptr);
    if (!NT_SUCCESS(status)) return STATUS_INVALID_HANDLE;
    if (record->port != 0) {
        ObDereferenceObject(event);
        return STATUS_INVALID_HANDLE;
    }
    ULONG id = 0;
    status = RegisterMidiInClient(midi, static_cast<PKEVENT>(event), r.file, &id);
    if (!NT_SUCCESS(status)) return status;
    record->clientId = id;
    record->result = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CheckClient(CMidiPart* midi, MidiInRequest* record) {
    if (!IsMidiInClient(midi, ULONG(record->clientId))) return STATUS_INVALID_HANDLE;
    record->clientId = ULONG(record->clientId);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS MidiOutIoctl(CMidiPart* midi, PIRP irp) {
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_MIDI_OUT_NOP) return STATUS_SUCCESS;
    MidiRequest r = RequestOf(irp);
    if (!HasRecord(r)) return STATUS_INVALID_PARAMETER;
    auto* record = reinterpret_cast<MidiOutRequest*>(r.data);
    CMidiOutPipe& pipe = midi->outPipe;
    switch (code) {
    case IOCTL_MIDI_OUT_OPEN:
        record->result = record->port == 0 && OpenForHandle(midi, r.file) ? 1 : 0;
        return record->result ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    case IOCTL_MIDI_OUT_CLOSE:
        if (record->port == 0) CloseForHandle(midi, r.file);
        return STATUS_SUCCESS;
    default: break;
    }
    CMidiOutPacketizer packetizer(&pipe.ring, &pipe.lock, PortToCableMap[0]);
    switch (code) {
    case IOCTL_MIDI_OUT_SEND_BYTES: return SendBytes(midi, r, record, &packetizer);
    case IOCTL_MIDI_OUT_SEND_MESSAGE:
        if (record->port != 0) return STATUS_INVALID_HANDLE;
        record->token = packetizer.PutShortMessage(record->token, record->message);
        break;
    case IOCTL_MIDI_OUT_RESET:
        if (record->port != 0) return STATUS_INVALID_HANDLE;
        record->token = packetizer.Reset(record->token);
        break;
    default: return STATUS_INVALID_PARAMETER;
    }
    pipe.SubmitQueued();
    return STATUS_SUCCESS;
}

NTSTATUS MidiInIoctl(CMidiPart* midi, PIRP irp) {
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_MIDI_IN_SCAN_ENTRIES) return STATUS_SUCCESS;
    MidiRequest r = RequestOf(irp);
    if (!HasRecord(r)) return STATUS_INVALID_PARAMETER;
    auto* record = reinterpret_cast<MidiInRequest*>(r.data);
    switch (code) {
    case IOCTL_MIDI_IN_REGISTER: return Register(midi, irp, r, record);
    case IOCTL_MIDI_IN_START:
    case IOCTL_MIDI_IN_STOP:
        if (record->port != 0) return STATUS_INVALID_HANDLE;
        return SetMidiInClientActive(midi, record->clientId, code == IOCTL_MIDI_IN_START ? 1 : 0);
    case IOCTL_MIDI_IN_CHECK_CLIENT: return CheckClient(midi, record);
    case IOCTL_MIDI_IN_UNREGISTER:
        // Only the handle that registered a client may end it.
        if (record->clientId == 0) return STATUS_INVALID_HANDLE;
        return UnregisterMidiInClient(midi, record->clientId, r.file);
    default: return STATUS_INVALID_PARAMETER;
    }
}

void ReleaseMidiRequestClients(CMidiPart* midi, PFILE_OBJECT file) {
    while (OpensOf(midi, file)) CloseForHandle(midi, file);
    UnregisterMidiInClients(midi, file);
}

void MidiCleanup(CDeviceInstance* instance, PFILE_OBJECT file) {
    KeWaitForSingleObject(&instance->requestEvent, Executive, KernelMode, FALSE, nullptr);
    ReleaseMidiRequestClients(&instance->device.midi, file);
    KeSetEvent(&instance->requestEvent, IO_NO_INCREMENT, FALSE);
}
