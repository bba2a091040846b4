// The unit's 800-microsecond timer: a one-shot kernel timer re-armed at the
// end of every tick from its deferred procedure call, so ticks are 800 us
// plus the tick's run time apart, never closer than the system timer
// resolution.
#pragma once

#include <ntddk.h>

class CDeviceInstance;
class CUsbAudioDevice;

class CDeviceTimer {
public:
    void Start();
    // When Stop returns, no tick runs or is queued.
    void Stop();

    KTIMER timer;
    KDPC dpc;
    LONGLONG dueTime;  // relative, 100 ns units
    volatile ULONG armed;
    CDeviceInstance* context;
};

KDEFERRED_ROUTINE DeviceTimerDpc;
// The work of one tick of a started unit.
void DeviceTimerTick(CUsbAudioDevice* device);
