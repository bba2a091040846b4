// Device-state transitions of power-up, power-down, system wake and removal.
#include "device/device_instance.h"
#include "driver/unit_lifecycle.h"
#include "settings/settings_store.h"

namespace {
bool IsKnownState(LONG state) { return state >= DeviceStateInitial && state <= DeviceStateRemoved; }

ULONG SendPowerCommandHeld(CAudioEngine* engine, LONG word) {
    CEventMutexGuard mutex(&engine->attachMutex);
    mutex.Wait();
    return ULONG(SendPowerCommand(engine, word));
}
}  // namespace

ULONG ResumeEngine(CAudioEngine* engine) { return SendPowerCommandHeld(engine, EngineCmdResume); }

ULONG SuspendEngine(CAudioEngine* engine) { return SendPowerCommandHeld(engine, EngineCmdSuspendSoft); }

void ShutdownEngine(CAudioEngine* engine) {
    CEventMutexGuard mutex(&engine->attachMutex);
    mutex.Wait();
    SendPowerCommand(engine, EngineCmdEnsureSuspended);
    engine->thread.Stop();
    engine->thread.owner = nullptr;
}

ULONG PowerUpDevice(CUsbAudioDevice* device) {
    // A unit that went while it was powered down stays as it is.
    if (!IsDeviceConnected(device)) return 0;
    StartMidi(&device->midi);
    // Without an engine thread the resume is refused; the suspend that
    // follows is refused alike and leaves the engine as it is.
    if (!ResumeEngine(&device->engine)) SuspendEngine(&device->engine);
    LONG state = device->deviceState;
    if (state == DeviceStateWoken || state == DeviceStatePoweredDown || !IsKnownState(state))
        device->deviceState = DeviceStateRunning;
    return 1;
}

void PowerDownDevice(CUsbAudioDevice* device) {
    SaveSettings(device);
    LONG state = device->deviceState;
    if (state == DeviceStateRunning || state == DeviceStateWoken || !IsKnownState(state))
        device->deviceState = DeviceStatePoweredDown;
    SuspendEngine(&device->engine);
    StopMidi(&device->midi);
}

void OnSystemWake(CUsbAudioDevice* device) {
    // MIDI output queues up until the MIDI restart of the power-up.
    device->midi.outPipe.Hold();
    LONG state = device->deviceState;
    if (state == DeviceStatePoweredDown || !IsKnownState(state)) device->deviceState = DeviceStateWoken;
}

void StopDevice(CUsbAudioDevice* device) {
    SaveSettings(device);
    LONG state = device->deviceState;
    if (state != DeviceStateInitial && state != DeviceStateRemoved) device->deviceState = DeviceStateRemoved;
    ShutdownEngine(&device->engine);
    device->asioSession.Close();
    device->streams.Close();
    StopMidiAndFree(&device->midi);
}

void LeaveBus(CUsbAudioDevice* device) {
    ShutdownEngine(&device->engine);
    DeselectConfiguration(device);
    // A control request already on its way down the stack finishes before
    // the stack below goes.
    EndUsbRequests(device);
}

void ReleaseDeviceObject(CDeviceInstance* instance) {
    instance->adapterServices = nullptr;
    ReleaseSubdevicePorts(&instance->device);
    UnconfigureUsbDevice(&instance->device);
    // The physical device object goes with the removal; later requests on an
    // open control handle find no lower device.
    instance->device.usb.lowerDevice = nullptr;
    instance->driverObject = nullptr;
    instance->physicalDeviceObject = nullptr;
    instance->lowerDeviceObject = nullptr;
    ReleaseDeviceInstance(instance);
}
