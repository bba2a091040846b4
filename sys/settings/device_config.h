// A unit's configuration view: what its sub-objects (USB layer, engine,
// tables) need to know of the unit, kept in the device object's USB level.
// Every sub-object keeps a pointer to it for the unit's life; the settings
// store calls back through it after every committed record.
#pragma once

#include <ntdef.h>

struct SettingsRecord;
class CUsbDevice;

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
