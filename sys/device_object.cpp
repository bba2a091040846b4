#include "device_object.h"

void CUsbDeviceConfig::OnSettingsChanged() {
    if (owner) owner->SignalClientEvent();
}

CUsbDevice::CUsbDevice() {
    config.owner = nullptr;
    unitIndex = 0;
}

CMidiDevice::CMidiDevice() {
    deviceState = DeviceStateInitial;
    timerResolution.users = 0;
}

void ResetDeviceObject(CUsbAudioDevice* device) {
    device->deviceState = DeviceStateInitial;
    device->timerResolution.users = 0;
}
