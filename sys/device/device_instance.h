// The per-unit block: all state of one connected unit, in one allocation of
// non-paged memory, built in place at the start and freed by its last
// reference.
#pragma once

#include <ntddk.h>

#include "device/control_device.h"
#include "device/device_object.h"
#include "device/device_timer.h"

struct IAdapterServices;

class CDeviceInstance {
public:
    PDRIVER_OBJECT driverObject;
    PDEVICE_OBJECT physicalDeviceObject;
    PDEVICE_OBJECT lowerDeviceObject;  // receives the unit's USB requests: the device below the adapter device
    USHORT unitIndex;                  // control-device number minus 1
    CUsbAudioDevice device;
    CDeviceTimer timer;
    ControlDeviceRecord control;
    IAdapterServices* adapterServices;
    volatile LONG referenceCount;
    KEVENT requestEvent;  // held while one control request of the unit runs
};

// Allocates the block and builds the device object in it; null when the pool
// is exhausted. The block is not cleared as a whole.
CDeviceInstance* AllocateDeviceInstance();
void InitDeviceInstance(CDeviceInstance* instance);
void ResetDeviceInstance(CDeviceInstance* instance);
void AddReference(CDeviceInstance* instance);
void ReleaseDeviceInstance(CDeviceInstance* instance);

// Takes a reference for an open of the control device when the unit's state
// accepts opens (1 to 3); 1 when taken. Safe against a concurrent last
// release: the block is looked up through the control device under the
// instance lock.
ULONG ReferenceForControlOpen(PDEVICE_OBJECT controlDevice);

// The driver-wide lock that orders the last release against control opens.
void InitInstanceLock();
