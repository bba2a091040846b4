#include "device_object.h"

#include <new>

void CUsbDeviceConfig::OnSettingsChanged() {
    if (owner) owner->SignalClientEvent();
}

CUsbDevice::CUsbDevice() {
    config.owner = nullptr;
    unitIndex = 0;
    for (auto& copy : usb.interfaces) copy = nullptr;
    usb.deviceDescriptor = nullptr;
    usb.configurationDescriptor = nullptr;
    usb.configurationLength = 0;
    usb.lowerDevice = nullptr;
    usb.configurationHandle = nullptr;
    new (&usb.midiOutPipe) PipeRef();
    new (&usb.midiInPipe) PipeRef();
    new (&usb.renderPipe) CUsbPipe();
    new (&usb.capturePipe) CUsbPipe();
}

CMidiDevice::CMidiDevice() {
    deviceState = DeviceStateInitial;
    timerResolution.users = 0;
}

void ResetDeviceObject(CUsbAudioDevice* device) {
    device->deviceState = DeviceStateInitial;
    device->timerResolution.users = 0;
    ResetAudioEngine(&device->engine);
}
