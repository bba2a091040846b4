// The private control device of a unit and its symbolic link.
#pragma once

#include <ntddk.h>

#include "public/ioctl.h"

class CDeviceInstance;

#define CONTROL_DEVICE_BASE_NAME L"Kxwm7394"

// The device class of the control devices, under which an administrator may
// keep registry settings that override their security.
// {949EF44C-0D34-4B4B-A762-B56B440C8757}
DEFINE_GUID(GUID_DEVCLASS_KXWM7394_CONTROL, 0x949EF44C, 0x0D34, 0x4B4B, 0xA7, 0x62, 0xB5, 0x6B, 0x44, 0x0C, 0x87, 0x57);
const ULONG CONTROL_NAME_CHARS = 260;

struct ControlDeviceRecord {
    ULONG number;           // instance number 1 to MAX_UNITS
    PDEVICE_OBJECT device;  // null when there is none
};

struct ControlDeviceNames {
    WCHAR deviceName[CONTROL_NAME_CHARS];
    WCHAR linkName[CONTROL_NAME_CHARS];
    UNICODE_STRING deviceNameString;
    UNICODE_STRING linkNameString;
};

void BuildControlDeviceNames(ControlDeviceNames* names, ULONG instanceNumber, PCWSTR baseName);

NTSTATUS CreateControlDevice(ControlDeviceRecord* record, ULONG index, CDeviceInstance* instance);
NTSTATUS CreateNamedControlDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT* deviceObject, ULONG instanceNumber);
NTSTATUS CreateControlLink(ULONG instanceNumber);
// Whether an IRP_MJ_CREATE on a control device may open it: a kernel-mode
// open, or a user-mode one that asks for write access (the device's
// descriptor grants it only to those who may change the unit). The request
// codes need no access right, so a read-only handle would reach them all.
ULONG ControlOpenMayWrite(PIRP irp);
void DeleteControlLink(ULONG instanceNumber);
void DeleteControlDevice(ControlDeviceRecord* record);
