#include "control/asio_ioctl.h"

#include "asio_session/asio_session.h"
#include "control/request_record.h"
#include "control/vendor_request_ioctl.h"
#include "device/device_instance.h"
#include "public/asio_records.h"
#include "public/ioctl.h"
#include "settings/rate_tables.h"
#include "settings/settings_store.h"

NTSTATUS AsioIoctl(CDeviceInstance* instance, PIRP irp, ULONG* pending) {
    *pending = 0;
    CUsbAudioDevice& device = instance->device;
    CAsioSession& session = device.asioSession;
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_GET_SAMPLE_RATE:
    case IOCTL_ASIO_GET_SAMPLE_BYTES:
    case IOCTL_ASIO_SET_FRAME_OFFSET: {
        auto* record = RecordOf<ValueRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        if (code == IOCTL_GET_SAMPLE_RATE) record->value = device.config.sampleRate;
        else if (code == IOCTL_ASIO_GET_SAMPLE_BYTES) record->value = device.config.settings->wideSamples ? 4 : 2;
        else session.SetFrameOffset(record->value);
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_START: {
        auto* record = RecordOf<StreamStartRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        return session.Start(record, irp->RequestorMode);
    }
    case IOCTL_ASIO_STOP: {
        auto* record = RecordOf<StreamStopRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        session.Stop(record);
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_RELEASE_BUFFER:
        // It carries no record and comes without buffers.
        session.ReleaseBuffers(STATUS_SUCCESS);
        return STATUS_SUCCESS;
    case IOCTL_ASIO_GET_LATENCIES: {
        auto* record = RecordOf<LatencyRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        record->inputLatency = GetInputLatency(&device.config);
        record->outputLatency = GetOutputLatency(&device.config);
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_BUFFER_SIZES:
    case IOCTL_ASIO_GET_PENDING_BUFFER_SIZES: {
        auto* record = RecordOf<BufferSizeRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        const SettingsRecord* settings =
            code == IOCTL_ASIO_GET_BUFFER_SIZES ? device.config.settings : &SettingsStore()->pending;
        ComputeBufferSizes(settings, record, device.config.sampleRate);
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_GET_SWITCH_TIME: {
        auto* record = RecordOf<SwitchTimeRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        session.GetSwitchTime(record->callerNowMs, &record->switchTimeMs, &record->currentHalf);
        return STATUS_SUCCESS;
    }
    case IOCTL_ASIO_SET_BUFFER:
        return session.SetBuffer(irp, pending);
    case IOCTL_SEND_VENDOR_REQUEST:
        return SendVendorRequestIoctl(instance, irp);
    case IOCTL_ASIO_REGISTER_EVENTS:
    case IOCTL_ASIO_UNREGISTER_EVENTS: {
        auto* record = RecordOf<EventRegistration>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        if (code == IOCTL_ASIO_UNREGISTER_EVENTS) return session.UnregisterEvents(record, file);
        return session.RegisterEvents(record, irp->RequestorMode, file);
    }
    case IOCTL_ASIO_SET_UNIT_INFO:
    case IOCTL_ASIO_GET_UNIT_INFO: {
        auto* record = RecordOf<UnitInfoRecord>(irp);
        if (!record) return STATUS_INVALID_PARAMETER;
        if (code == IOCTL_ASIO_SET_UNIT_INFO) session.sync->SetUnitInfo(record);
        else session.sync->GetUnitInfo(record);
        return STATUS_SUCCESS;
    }
    default:
        // 0x222148 and any other code without a handler.
        return STATUS_INVALID_PARAMETER;
    }
}

void AsioCleanup(CDeviceInstance* instance, PFILE_OBJECT file) { instance->device.asioSession.CleanupFile(file); }
