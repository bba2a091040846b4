#include "control/stream_ioctl.h"

#include "control/request_record.h"
#include "device/device_instance.h"
#include "public/ioctl.h"
#include "public/stream_records.h"
#include "streams/private_streams.h"

namespace {

// The record when both lengths hold it and it names stream 0.
template <class Record>
Record* StreamRecordOf(PIRP irp) {
    auto* record = RecordOf<Record>(irp);
    if (!record) return nullptr;
    const StreamControlRecord* control = reinterpret_cast<const StreamControlRecord*>(record);
    return control->streamIndex == 0 ? record : nullptr;
}

NTSTATUS Answer(ULONG result) { return result ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED; }

NTSTATUS QueueRequest(CIrpStream& stream, PIRP irp, ULONG* pending) {
    auto* record = InputRecordOf<StreamQueueRecord>(irp);
    if (!record || record->streamIndex != 0) return STATUS_INVALID_PARAMETER;
    return stream.Queue(irp, pending);
}

}  // namespace

NTSTATUS IrpStreamIoctl(CDeviceInstance* instance, PIRP irp, ULONG* pending) {
    *pending = 0;
    CPrivateStreams& streams = instance->device.streams;
    CIrpRenderStream& render = streams.render;
    CIrpCaptureStream& capture = streams.capture;
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_RENDER_STREAM_QUEUE:
        return QueueRequest(render, irp, pending);
    case IOCTL_CAPTURE_STREAM_QUEUE:
        return QueueRequest(capture, irp, pending);
    case IOCTL_RENDER_STREAM_START:
    case IOCTL_CAPTURE_STREAM_START: {
        auto* record = StreamRecordOf<StreamFormatRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        if (!IsServablePcmFormat(&record->format)) return STATUS_INVALID_PARAMETER;
        return Answer(code == IOCTL_RENDER_STREAM_START ? render.Start(record) : capture.Start(record));
    }
    case IOCTL_RENDER_STREAM_GET_POSITION:
    case IOCTL_CAPTURE_STREAM_GET_POSITION: {
        auto* record = StreamRecordOf<StreamPositionRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        record->position =
            code == IOCTL_RENDER_STREAM_GET_POSITION ? render.PlayedPosition(render.running.Get()) : capture.Position();
        return STATUS_SUCCESS;
    }
    case IOCTL_CAPTURE_STREAM_PAUSE: {
        auto* record = StreamRecordOf<CapturePauseRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        capture.Pause(record);
        return STATUS_SUCCESS;
    }
    case IOCTL_RENDER_STREAM_STOP:
    case IOCTL_RENDER_STREAM_RUN:
    case IOCTL_RENDER_STREAM_PAUSE:
    case IOCTL_RENDER_STREAM_RESET:
    case IOCTL_CAPTURE_STREAM_STOP:
    case IOCTL_CAPTURE_STREAM_RUN:
    case IOCTL_CAPTURE_STREAM_RESET:
        break;
    default:
        // 0x222070, 0x222078, 0x22207C, 0x222080, 0x2220C4 to 0x2220D0.
        return STATUS_NOT_IMPLEMENTED;
    }
    if (!StreamRecordOf<StreamControlRecord>(irp)) return STATUS_INVALID_PARAMETER;
    switch (code) {
    case IOCTL_RENDER_STREAM_STOP: render.Stop(); break;
    case IOCTL_RENDER_STREAM_RUN: render.Run(); break;
    case IOCTL_RENDER_STREAM_PAUSE: render.Pause(); break;
    case IOCTL_RENDER_STREAM_RESET: render.Reset(); break;
    case IOCTL_CAPTURE_STREAM_STOP: capture.Stop(); break;
    case IOCTL_CAPTURE_STREAM_RUN: capture.Enable(); break;
    default: capture.Reset(); break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CyclicStreamIoctl(CDeviceInstance* instance, PIRP irp, ULONG* pending) {
    *pending = 0;
    CCyclicStream& cyclic = instance->device.streams.cyclic;
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == 0x222100) return STATUS_NOT_IMPLEMENTED;
    // The descriptor and the ring are system-space memory that the driver
    // reads at dispatch level: a user-mode caller may neither bind one nor
    // touch one that a kernel caller bound.
    if (irp->RequestorMode != KernelMode) return STATUS_INVALID_PARAMETER;
    switch (code) {
    case IOCTL_CYCLIC_STREAM_START: {
        auto* record = StreamRecordOf<CyclicStartRecord>(irp);
        if (!record || !record->descriptorAddress) return STATUS_INVALID_PARAMETER;
        return Answer(cyclic.Start(record, IoGetCurrentIrpStackLocation(irp)->FileObject));
    }
    case IOCTL_CYCLIC_STREAM_SET_FORMAT:
    case IOCTL_CYCLIC_STREAM_SET_FORMAT_ALT: {
        auto* record = StreamRecordOf<StreamFormatRecord>(irp);
        if (!record || !cyclic.descriptor) return STATUS_INVALID_PARAMETER;
        return cyclic.SetFormat(record);
    }
    case IOCTL_CYCLIC_STREAM_RUN: {
        auto* record = StreamRecordOf<CyclicRunRecord>(irp);
        if (!record || !cyclic.descriptor) return STATUS_INVALID_PARAMETER;
        return Answer(cyclic.Run(record));
    }
    case IOCTL_CYCLIC_STREAM_STOP:
    case IOCTL_CYCLIC_STREAM_DISABLE:
    case IOCTL_CYCLIC_STREAM_DISABLE_ALT:
    case IOCTL_CYCLIC_STREAM_CLEAR_WORD: {
        if (!StreamRecordOf<StreamControlRecord>(irp)) return STATUS_INVALID_PARAMETER;
        if (code == IOCTL_CYCLIC_STREAM_STOP) {
            cyclic.Stop();
            return STATUS_SUCCESS;
        }
        if (!cyclic.descriptor) return STATUS_INVALID_PARAMETER;
        if (code == IOCTL_CYCLIC_STREAM_CLEAR_WORD) cyclic.ClearWord();
        else cyclic.Disable();
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

void StreamCleanup(CDeviceInstance* instance, PFILE_OBJECT file) { instance->device.streams.CleanupFile(file); }
