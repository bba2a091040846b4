// The per-unit device object, built in levels: USB (with the configuration
// view, in usb/usb_device.h), MIDI, audio, final. Members of later levels
// join as the parts that own them are built.
#pragma once

#include <ntddk.h>

#include "asio_session/asio_session.h"
#include "engine/audio_engine.h"
#include "helpers/kernel_helpers.h"
#include "midi/midi_part.h"
#include "midi_port/midi_subdevices.h"
#include "streams/private_streams.h"
#include "usb/usb_device.h"
#include "wave/subdevice_factory.h"
#include "wave/wave_functions.h"

// The device states a unit runs through.
enum DeviceState : LONG {
    DeviceStateInitial = 0,
    DeviceStateRunning = 1,
    DeviceStateWoken = 2,
    DeviceStatePoweredDown = 3,
    DeviceStateSurpriseRemoved = 4,
    DeviceStateRemoved = 5,
};

class CMidiDevice : public CUsbDevice {
public:
    CMidiDevice();

    volatile LONG deviceState;
    CTimerResolutionRef timerResolution;
    CMidiPart midi;
    // The MIDI subdevice over the part's ports.
    CMidiFunctionSet midiFunctions;

protected:
    ~CMidiDevice() = default;
};

class CAudioDevice : public CMidiDevice {
public:
    // Sets the ASIO driver's reset-request event, when one is registered.
    void SignalClientEvent() override;

    CAudioEngine engine;
    CAsioSession asioSession;  // the unit's ASIO stream, on the engine's bus
    CPrivateStreams streams;   // the private stream clients, on the same bus
    // The port-class subdevices built on the engine: "Topology" and the wave
    // subdevices with their channel buffers on the engine's channel bus.
    CTopologySubdeviceFactory topologyFactory;
    CWaveFunctionSet waveFunctions;

protected:
    ~CAudioDevice() = default;
};

class CUsbAudioDevice final : public CAudioDevice {
public:
    // Builds the device object in place; sets tables, pointers and counters
    // only, and cannot fail.
    CUsbAudioDevice() = default;
};

void ResetDeviceObject(CUsbAudioDevice* device);
// At engine initialisation: the ASIO session on the engine's bus, bound to
// the driver-wide sync state, the unit's index and its request event, and
// hooked to the engine's transfer errors.
void InitAsioSessionOfDevice(CUsbAudioDevice* device, PKEVENT requestSerializer);
// At engine initialisation: the private stream clients on the engine's bus,
// serialised by the unit's request event, and hooked to the engine's tick.
void InitPrivateStreamsOfDevice(CUsbAudioDevice* device, PKEVENT requestSerializer);
