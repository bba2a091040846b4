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
}
