#include "device/device_timer.h"

#include "device/device_instance.h"

namespace {
const LONGLONG TICK_DUE_TIME = 800 * -10;  // 800 microseconds, relative
}

void CDeviceTimer::Start() {
    if (armed) return;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, DeviceTimerDpc, context);
    dueTime = TICK_DUE_TIME;
    armed = 1;
    LARGE_INTEGER due;
    due.QuadPart = dueTime;
    KeSetTimer(&timer, due, &dpc);
}

void CDeviceTimer::Stop() {
    if (!armed) return;
    armed = 0;
    KeCancelTimer(&timer);
    // A tick that was already running may have re-armed the timer before it
    // saw `armed` cleared: wait for every queued or running tick, then take
    // such a re-arming back.
    KeFlushQueuedDpcs();
    KeCancelTimer(&timer);
}

void DeviceTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* instance = static_cast<CDeviceInstance*>(context);
    if (!instance) return;
    DeviceTimerTick(&instance->device);
    if (instance->timer.armed) {
        LARGE_INTEGER due;
        due.QuadPart = instance->timer.dueTime;
        KeSetTimer(&instance->timer.timer, due, &instance->timer.dpc);
    }
}

void DeviceTimerTick(CUsbAudioDevice* device) {
    // Only a running unit: while it is powered down, woken but not yet
    // powered up, or removed, its MIDI pipes and engine have nothing to watch.
    if (device->deviceState != DeviceStateRunning) return;
    MidiWatchdogTick(&device->midi);
    EngineTick(&device->engine);
}
