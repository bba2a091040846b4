// The per-unit device object, built in levels (USB, MIDI, audio, final), and
// its configuration view that the unit's sub-objects keep a pointer to.
// Members of later levels join as the parts that own them are built.
#pragma once

#include <ntddk.h>

#include "audio_engine.h"
#include "kernel_helpers.h"
#include "usb_device.h"

struct SettingsRecord;
class CUsbDevice;

// The device states a unit runs through.
enum DeviceState : LONG {
    DeviceStateInitial = 0,
    DeviceStateRunning = 1,
    DeviceStateWoken = 2,
    DeviceStatePoweredDown = 3,
    DeviceStateSurpriseRemoved = 4,
    DeviceStateRemoved = 5,
};

class CDeviceConfig {
public:
    // After every committed settings record, and after a client detach that
    // leaves the store's status at exactly 1.
    virtual void OnSettingsChanged() {}
    // When the ASIO session completes its held buffer request.
    virtual void OnBuffersReleased() {}
    // When the ASIO session holds a new buffer request.
    virtual void OnBuffersMapped() {}

    SettingsRecord* settings;
    ULONG sampleRate;  // Hz
    ULONG highSpeed;   // 1 when the unit runs at high speed
    ULONG hasCaptureInterface;
    ULONG hasRenderInterface;
    UCHAR runAltSetting;   // alternate setting of an audio interface while it streams
    UCHAR idleAltSetting;  // and while it is idle
    CUsbDevice* owner;  // the device object itself, once the defaults are set

protected:
    ~CDeviceConfig() = default;
};

// The configuration sub-object of the USB level: a settings change reaches the
// device object that owns it.
class CUsbDeviceConfig final : public CDeviceConfig {
public:
    void OnSettingsChanged() override;
};

class CUsbDevice {
public:
    CUsbDevice();
    virtual void SignalClientEvent() {}

    CUsbDeviceConfig config;
    LONG unitIndex;
    UsbDeviceFields usb;

protected:
    ~CUsbDevice() = default;
};

class CMidiDevice : public CUsbDevice {
public:
    CMidiDevice();

    volatile LONG deviceState;
    CTimerResolutionRef timerResolution;

protected:
    ~CMidiDevice() = default;
};

class CAudioDevice : public CMidiDevice {
public:
    CAudioEngine engine;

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
