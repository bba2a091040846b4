// Start, power transitions and removal of a unit. The sequences run the
// steps of the sub-objects that the unit has.
#pragma once

#include <portcls.h>

class CDeviceInstance;
class CUsbAudioDevice;

ULONG AttachInstance(CDeviceInstance* instance);
ULONG InitUsbDevice(CUsbAudioDevice* device, PDEVICE_OBJECT lowerDevice, ULONG unitIndex);
ULONG StartDeviceFunctions(CDeviceInstance* instance, PDEVICE_OBJECT deviceObject, PIRP startIrp);
ULONG InstallDeviceFunctions(CUsbAudioDevice* device, ULONG unitIndex, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                             struct IAdapterServices* adapterServices);

ULONG PowerUpDevice(CUsbAudioDevice* device);
void PowerDownDevice(CUsbAudioDevice* device);
void StopDevice(CUsbAudioDevice* device);
void OnSystemWake(CUsbAudioDevice* device);
void ReleaseDeviceObject(CDeviceInstance* instance);
