#include "device/device_instance.h"


#include "device/device_kind.h"

namespace {
const ULONG DEVICE_INSTANCE_TAG = 'iwxK';  // shows as "Kxwi"
KSPIN_LOCK g_instanceLock;
}  // namespace

void InitInstanceLock() { KeInitializeSpinLock(&g_instanceLock); }

CDeviceInstance* AllocateDeviceInstance() {
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CDeviceInstance), DEVICE_INSTANCE_TAG);
    if (!block) return nullptr;
    auto* instance = static_cast<CDeviceInstance*>(block);
    new (&instance->device) CUsbAudioDevice();
    return instance;
}

void ResetDeviceInstance(CDeviceInstance* instance) {
    ResetDeviceObject(&instance->device);
    instance->timer.armed = 0;
    instance->timer.context = instance;
    instance->control.number = 0;
    instance->control.device = nullptr;
}

void InitDeviceInstance(CDeviceInstance* instance) {
    ResetDeviceInstance(instance);
    instance->adapterServices = nullptr;
    instance->referenceCount = 0;
    KeInitializeEvent(&instance->requestEvent, SynchronizationEvent, TRUE);
}

void AddReference(CDeviceInstance* instance) { InterlockedIncrement(&instance->referenceCount); }

void ReleaseDeviceInstance(CDeviceInstance* instance) {
    CSpinLockGuard guard(&g_instanceLock);
    guard.Acquire();
    if (InterlockedDecrement(&instance->referenceCount) > 0) return;
    // The last release: from here no open of the control device can reach
    // the block, which is freed below.
    if (instance->control.device) ControlExtensionOf(instance->control.device)->instance = nullptr;
    guard.Release();
    instance->device.asioSession.Teardown();
    if (instance->control.device) {
        DeleteControlLink(instance->control.number);
        DeleteControlDevice(&instance->control);
    }
    ExFreePoolWithTag(instance, DEVICE_INSTANCE_TAG);
}

ULONG ReferenceForControlOpen(PDEVICE_OBJECT controlDevice) {
    CSpinLockGuard guard(&g_instanceLock);
    guard.Acquire();
    CDeviceInstance* instance = ControlExtensionOf(controlDevice)->instance;
    if (!instance) return 0;
    LONG state = instance->device.deviceState;
    if (state < DeviceStateRunning || state > DeviceStatePoweredDown) return 0;
    InterlockedIncrement(&instance->referenceCount);
    return 1;
}
