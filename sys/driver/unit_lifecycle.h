// Start, power transitions and removal of a unit. The sequences run the
// steps of the sub-objects that the unit has.
#pragma once

#include <portcls.h>

class CAudioEngine;
class CDeviceConfig;
class CDeviceInstance;
class CUsbAudioDevice;

ULONG AttachInstance(CDeviceInstance* instance);
ULONG InitUsbDevice(CUsbAudioDevice* device, PDEVICE_OBJECT lowerDevice, ULONG unitIndex);
ULONG StartDeviceFunctions(CDeviceInstance* instance, PDEVICE_OBJECT deviceObject, PIRP startIrp);
ULONG InstallDeviceFunctions(CUsbAudioDevice* device, ULONG unitIndex, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                             struct IAdapterServices* adapterServices);

void InitEngineForDevice(CUsbAudioDevice* device, CDeviceConfig* config);
// The MIDI part's share of the start: transfers, the reader and the
// recovery thread; 1 or 0.
ULONG StartMidiFunctions(class CMidiPart* midi, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                         struct IAdapterServices* adapterServices, ULONG unitIndex);

// The engine's power commands (command word B), each under attachMutex.
ULONG ResumeEngine(CAudioEngine* engine);
ULONG SuspendEngine(CAudioEngine* engine);
// Ends the engine thread: suspends hard, waits for the thread's end.
void ShutdownEngine(CAudioEngine* engine);

ULONG PowerUpDevice(CUsbAudioDevice* device);
void PowerDownDevice(CUsbAudioDevice* device);
void StopDevice(CUsbAudioDevice* device);
void OnSystemWake(CUsbAudioDevice* device);
void ReleaseDeviceObject(CDeviceInstance* instance);
