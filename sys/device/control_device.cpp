#include "device/control_device.h"

#include <ntstrsafe.h>
#include <wdmsec.h>

#include "device/device_instance.h"
#include "device/device_kind.h"

void BuildControlDeviceNames(ControlDeviceNames* names, ULONG instanceNumber, PCWSTR baseName) {
    RtlStringCchPrintfW(names->deviceName, CONTROL_NAME_CHARS, L"\\Device\\%s%03d", baseName, instanceNumber);
    RtlStringCchPrintfW(names->linkName, CONTROL_NAME_CHARS, L"\\DosDevices\\%s%03d", baseName, instanceNumber);
    RtlInitUnicodeString(&names->deviceNameString, names->deviceName);
    RtlInitUnicodeString(&names->linkNameString, names->linkName);
}

// Through the control device a program rewrites the driver-wide settings,
// sends the unit vendor requests and holds its ASIO and MIDI resources. The
// settings program and ASIO hosts run as standard users, so everyone may read
// and write; SYSTEM and administrators have all access. The device keeps the
// default medium label with no write up, so sandboxed low-integrity programs
// cannot open it for writing; since its request codes need no access right,
// the create (ControlOpenMayWrite) refuses user-mode opens that do not ask
// for writing. FILE_DEVICE_SECURE_OPEN applies the same check to names below
// the device.
static const WCHAR CONTROL_DEVICE_SDDL[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)";

ULONG ControlOpenMayWrite(PIRP irp) {
    if (irp->RequestorMode == KernelMode) return 1;
    PIO_SECURITY_CONTEXT security = IoGetCurrentIrpStackLocation(irp)->Parameters.Create.SecurityContext;
    return security && (security->DesiredAccess & FILE_WRITE_DATA) ? 1 : 0;
}

NTSTATUS CreateNamedControlDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT* deviceObject, ULONG instanceNumber) {
    ControlDeviceNames names;
    BuildControlDeviceNames(&names, instanceNumber, CONTROL_DEVICE_BASE_NAME);
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, CONTROL_DEVICE_SDDL);
    NTSTATUS status =
        IoCreateDeviceSecure(driverObject, sizeof(ControlDeviceExtension), &names.deviceNameString, FILE_DEVICE_UNKNOWN,
                             FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, &GUID_DEVCLASS_KXWM7394_CONTROL, deviceObject);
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
