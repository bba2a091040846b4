#include "device/device_object.h"


CMidiDevice::CMidiDevice() {
    deviceState = DeviceStateInitial;
    timerResolution.users = 0;
}

void ResetDeviceObject(CUsbAudioDevice* device) {
    device->deviceState = DeviceStateInitial;
    device->timerResolution.users = 0;
    ResetAudioEngine(&device->engine);
    device->midi.Clear();
    ResetAsioSession(&device->asioSession);
    ResetPrivateStreams(&device->streams);
}

void CAudioDevice::SignalClientEvent() {
    if (asioSession.sync) asioSession.sync->SignalClientEvent(&asioSession);
}

void InitAsioSessionOfDevice(CUsbAudioDevice* device, PKEVENT requestSerializer) {
    CAsioSession& session = device->asioSession;
    session.Init(&device->engine.bus, &device->config);
    session.Bind(SharedSyncState(), device->unitIndex, requestSerializer);
    device->engine.transferErrorContext = &session;
    device->engine.transferErrorHook = &AsioTransferErrorHook;
}

void InitPrivateStreamsOfDevice(CUsbAudioDevice* device, PKEVENT requestSerializer) {
    device->streams.Init(&device->engine.bus, &device->config, requestSerializer);
    device->engine.tickContext = &device->streams;
    device->engine.tickHook = &PrivateStreamsTickHook;
}
