// Start, power transitions and removal of a unit. The sequences run the
// steps of the sub-objects that the unit has.
#pragma once

#include <portcls.h>

class CAudioEngine;
class CDeviceConfig;
class CDeviceInstance;
class CTopologySubdeviceFactory;
class CUsbAudioDevice;
class CWaveFunctionSet;

ULONG AttachInstance(CDeviceInstance* instance);
ULONG InitUsbDevice(CUsbAudioDevice* device, PDEVICE_OBJECT lowerDevice, ULONG unitIndex);
ULONG StartDeviceFunctions(CDeviceInstance* instance, PDEVICE_OBJECT deviceObject, PIRP startIrp);
ULONG InstallDeviceFunctions(CUsbAudioDevice* device, ULONG unitIndex, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                             struct IAdapterServices* adapterServices);

void InitEngineForDevice(CUsbAudioDevice* device, CDeviceConfig* config);
// The MIDI part's share of the start: transfers, the MIDI subdevice, the
// reader and the recovery thread; 1 or 0.
ULONG StartMidiFunctions(class CMidiDevice* device, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                         struct IAdapterServices* adapterServices, ULONG unitIndex);

// The topology factory's configuration, filter counts and pin maps.
void InitPinMaps(CTopologySubdeviceFactory* factory, CDeviceConfig* config);
// The wave subdevices, then the physical connections between their bridge
// pins and the topology's; 1 when the wave subdevices were installed.
ULONG RegisterPhysicalConnections(CWaveFunctionSet* set, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                                  PUNKNOWN adapterServices, CTopologySubdeviceFactory* topology, ULONG unitIndex);
// The port references the factories kept from their installs.
void ReleaseSubdevicePorts(CUsbAudioDevice* device);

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
// At the removal request, before the device stack goes: the engine ends, the
// requests already on their way down the stack (a control request's among
// them) are waited for, and the unit's lower device is forgotten, so that
// nothing reaches the bus once
// the physical device object is deleted, even while open pins keep the
// adapter object (and its removal sequence) waiting.
void LeaveBus(CUsbAudioDevice* device);
