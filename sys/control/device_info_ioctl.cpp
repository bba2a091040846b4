#include "control/device_info_ioctl.h"

#include "device/device_instance.h"
#include "public/device_info_records.h"
#include "public/ioctl.h"
#include "settings/settings_store.h"

namespace {

const ULONG INF_PATH_QUERY_BYTES = 255;  // partial information header + 243 data bytes
const ULONG INF_PATH_QUERY_TAG = 'nwxK';  // shows as "Kxwn"

struct Buffer {
    PVOID data;
    ULONG inputLength;
    ULONG outputLength;
};

Buffer BufferOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
            stack->Parameters.DeviceIoControl.OutputBufferLength};
}

// The common check of the group: no buffer at all is an invalid handle, one
// too short for the record an invalid parameter.
NTSTATUS CheckBuffer(const Buffer& b, ULONG inputNeeded, ULONG outputNeeded) {
    if (!b.data) return STATUS_INVALID_HANDLE;
    if (b.inputLength < inputNeeded || b.outputLength < outputNeeded) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS WriteWord(PIRP irp, ULONG value) {
    Buffer b = BufferOf(irp);
    NTSTATUS status = CheckBuffer(b, 0, sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PULONG>(b.data) = value;
    return STATUS_SUCCESS;
}

}  // namespace

ULONG IsDeviceInUse(CDeviceInstance* instance) {
    // An open MIDI port holds the unit, as does the engine while its clients
    // want it running.
    CMidiPart& midi = instance->device.midi;
    if (IsAnyMidiOutPortOpen(&midi.outPipe.outPort) || IsAnyMidiInPortOpen(&midi.inPipe.inPort)) return 1;
    return instance->device.engine.runningMode != 0 ? 1 : 0;
}

NTSTATUS GetInfPathIoctl(CDeviceInstance* instance, PIRP irp) {
    Buffer b = BufferOf(irp);
    if (!b.data) return STATUS_INVALID_HANDLE;
    if (!instance->physicalDeviceObject) return STATUS_INVALID_HANDLE;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(instance->physicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key)))
        return STATUS_INVALID_HANDLE;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, INF_PATH_QUERY_BYTES, INF_PATH_QUERY_TAG));
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (info) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"InfPath");
        ULONG resultLength = 0;
        if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, INF_PATH_QUERY_BYTES,
                                       &resultLength))) {
            if (b.outputLength < offsetof(InfPathReply, data) + info->DataLength) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                RtlCopyMemory(static_cast<InfPathReply*>(b.data)->data, info->Data, info->DataLength);
                status = STATUS_SUCCESS;
            }
        }
        ExFreePoolWithTag(info, INF_PATH_QUERY_TAG);
    }
    ZwClose(key);
    return status;
}

NTSTATUS GetCapabilitiesIoctl(CDeviceInstance*, PIRP irp) {
    Buffer b = BufferOf(irp);
    NTSTATUS status = CheckBuffer(b, 0, sizeof(UnitCaps));
    if (!NT_SUCCESS(status)) return status;
    auto* caps = static_cast<UnitCaps*>(b.data);
    caps->word0 = 1;
    caps->outputsPerUnit = 2;
    caps->inputsPerUnit = 2;
    caps->byte6 = 1;
    caps->byte7 = 1;
    return STATUS_SUCCESS;
}

NTSTATUS GetSettingsIoctl(CDeviceInstance*, PIRP irp) {
    Buffer b = BufferOf(irp);
    NTSTATUS status = CheckBuffer(b, 0, sizeof(SettingsBuffer));
    if (!NT_SUCCESS(status)) return status;
    auto* reply = static_cast<SettingsBuffer*>(b.data);
    CSettingsStore* store = SettingsStore();
    {
        CSpinLockGuard guard(&store->lock);
        guard.Acquire();
        RtlCopyMemory(&reply->record, &store->pending, sizeof(SettingsRecord));
    }
    reply->status = SETTINGS_STATUS_VALID;
    return STATUS_SUCCESS;
}

NTSTATUS SetSettingsIoctl(CDeviceInstance* instance, PIRP irp) {
    Buffer b = BufferOf(irp);
    NTSTATUS status = CheckBuffer(b, sizeof(SettingsBuffer), sizeof(SettingsBuffer));
    if (!NT_SUCCESS(status)) return status;
    auto* request = static_cast<SettingsBuffer*>(b.data);
    request->status = CommitSettings(&instance->device.config, &request->record);
    SaveSettings(&instance->device);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceInfoIoctl(CDeviceInstance* instance, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_GET_INF_PATH:
        return GetInfPathIoctl(instance, irp);
    case IOCTL_GET_DEVICE_IN_USE:
        return WriteWord(irp, IsDeviceInUse(instance));
    case IOCTL_GET_HOST_CONTROLLER_NAME: {
        Buffer b = BufferOf(irp);
        NTSTATUS status = CheckBuffer(b, 0, sizeof(HostControllerName));
        if (!NT_SUCCESS(status)) return status;
        return NTSTATUS(GetHostControllerName(&instance->device, static_cast<HostControllerName*>(b.data)));
    }
    case IOCTL_GET_UNIT_CAPS:
        return GetCapabilitiesIoctl(instance, irp);
    case IOCTL_GET_HIGH_SPEED:
        return WriteWord(irp, instance->device.config.highSpeed);
    case IOCTL_GET_SETTINGS:
        return GetSettingsIoctl(instance, irp);
    case IOCTL_SET_SETTINGS:
        return SetSettingsIoctl(instance, irp);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
