// The private control device of a unit and its symbolic link.
#pragma once

#include <ntddk.h>

#include "public/ioctl.h"

class CDeviceInstance;

#define CONTROL_DEVICE_BASE_NAME L"Kxwm7394"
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
void DeleteControlLink(ULONG instanceNumber);
void DeleteControlDevice(ControlDeviceRecord* record);
