#include "device/control_device.h"

#include <ntstrsafe.h>

#include "device/device_instance.h"
#include "device/device_kind.h"

void BuildControlDeviceNames(ControlDeviceNames* names, ULONG instanceNumber, PCWSTR baseName) {
    RtlStringCchPrintfW(names->deviceName, CONTROL_NAME_CHARS, L"\\Device\\%s%03d", baseName, instanceNumber);
    RtlStringCchPrintfW(names->linkName, CONTROL_NAME_CHARS, L"\\DosDevices\\%s%03d", baseName, instanceNumber);
    RtlInitUnicodeString(&names->deviceNameString, names->deviceName);
    RtlInitUnicodeString(&names->linkNameString, names->linkName);
}

NTSTATUS CreateNamedControlDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT* deviceObject, ULONG instanceNumber) {
    ControlDeviceNames names;
    BuildControlDeviceNames(&names, instanceNumber, CONTROL_DEVICE_BASE_NAME);
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(ControlDeviceExtension), &names.deviceNameString,
                                     FILE_DEVICE_UNKNOWN, 0, FALSE, deviceObject);
    if (!NT_SUCCESS(status)) return status;
    (*deviceObject)->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    (*deviceObject)->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

NTSTATUS CreateControlDevice(ControlDeviceRecord* record, ULONG index, CDeviceInstance* instance) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = CreateNamedControlDevice(instance->driverObject, &device, index + 1);
    if (!NT_SUCCESS(status)) return status;
    ControlDeviceExtension* extension = ControlExtensionOf(device);
    new (&extension->kind) CControlDeviceKind();
    extension->instance = instance;
    record->number = index + 1;
    record->device = device;
    return status;
}

NTSTATUS CreateControlLink(ULONG instanceNumber) {
    ControlDeviceNames names;
    BuildControlDeviceNames(&names, instanceNumber, CONTROL_DEVICE_BASE_NAME);
    return IoCreateUnprotectedSymbolicLink(&names.linkNameString, &names.deviceNameString);
}

void DeleteControlLink(ULONG instanceNumber) {
    ControlDeviceNames names;
    BuildControlDeviceNames(&names, instanceNumber, CONTROL_DEVICE_BASE_NAME);
    IoDeleteSymbolicLink(&names.linkNameString);
}

void DeleteControlDevice(ControlDeviceRecord* record) {
    IoDeleteDevice(record->device);
    record->device = nullptr;
}
