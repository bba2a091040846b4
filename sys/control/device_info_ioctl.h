// The control device's device-information and settings requests.
#pragma once

#include <ntddk.h>

class CDeviceInstance;

NTSTATUS DeviceInfoIoctl(CDeviceInstance* instance, PIRP irp);
NTSTATUS GetInfPathIoctl(CDeviceInstance* instance, PIRP irp);
NTSTATUS GetCapabilitiesIoctl(CDeviceInstance* instance, PIRP irp);
NTSTATUS GetSettingsIoctl(CDeviceInstance* instance, PIRP irp);
NTSTATUS SetSettingsIoctl(CDeviceInstance* instance, PIRP irp);

// 1 while the unit is in use: a MIDI port open or the engine wanted running.
ULONG IsDeviceInUse(CDeviceInstance* instance);
