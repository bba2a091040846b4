// The start of a unit: the per-unit block, its attach step (control device
// and link), the adapter object and the installation of the unit's functions.
#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/adapter_services.h"
#include "driver/driver.h"
#include "driver/unit_lifecycle.h"
#include "settings/settings_store.h"

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST) {
    CDeviceInstance* instance = AllocateDeviceInstance();
    if (!instance) return STATUS_INSUFFICIENT_RESOURCES;
    InitDeviceInstance(instance);

    AdapterDeviceExtension* extension = AdapterExtensionOf(DeviceObject);
    extension->instance = instance;
    instance->driverObject = extension->driverObject;
    instance->physicalDeviceObject = extension->physicalDeviceObject;
    // Requests go down the own stack, through any lower filter, never
    // straight to the bus driver.
    instance->lowerDeviceObject = extension->lowerDeviceObject;

    ULONG attached = AttachInstance(instance);
    AddReference(instance);
    if (!attached) {
        // No adapter object exists yet to run the removal, so nothing else
        // would ever release the start's reference: release it here.
        extension->instance = nullptr;
        ReleaseDeviceInstance(instance);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (StartDeviceFunctions(instance, DeviceObject, Irp)) return STATUS_SUCCESS;
    if (!instance->adapterServices) {
        // The adapter object could not be made: undo the attach as its
        // removal would (the last release deletes the link and the device).
        extension->instance = nullptr;
        ReleaseDeviceObject(instance);
    }
    return STATUS_UNSUCCESSFUL;
}

ULONG AttachInstance(CDeviceInstance* instance) {
    ULONG index = 0;
    for (; index < MAX_UNITS; index++)
        if (NT_SUCCESS(CreateControlDevice(&instance->control, index, instance))) break;
    if (index == MAX_UNITS) return 0;
    instance->unitIndex = USHORT(index);
    if (!InitUsbDevice(&instance->device, instance->lowerDeviceObject, index)) {
        UnconfigureUsbDevice(&instance->device);
        DeleteControlDevice(&instance->control);
        return 0;
    }
    if (!NT_SUCCESS(CreateControlLink(index + 1))) {
        UnconfigureUsbDevice(&instance->device);
        DeleteControlDevice(&instance->control);
        return 0;
    }
    return 1;
}

ULONG InitUsbDevice(CUsbAudioDevice* device, PDEVICE_OBJECT lowerDevice, ULONG unitIndex) {
    SetDeviceDefaults(device);
    device->usb.configurationHandle = nullptr;
    device->usb.lowerDevice = lowerDevice;
    device->timerResolution.InitLock();
    device->unitIndex = LONG(unitIndex);
    LoadSettings(device);
    QueryHighSpeed(device, lowerDevice);
    if (!ConfigureUsbDevice(device)) return 0;
    return LocatePipes(device);
}

ULONG StartDeviceFunctions(CDeviceInstance* instance, PDEVICE_OBJECT deviceObject, PIRP startIrp) {
    if (!RegisterAdapterServices(instance, deviceObject)) return 0;
    // Before the unit accepts opens: its ASIO requests find the session bound.
    InitAsioSessionOfDevice(&instance->device, &instance->requestEvent);
    InitPrivateStreamsOfDevice(&instance->device, &instance->requestEvent);
    ULONG result =
        InstallDeviceFunctions(&instance->device, instance->unitIndex, deviceObject, startIrp, instance->adapterServices);
    if (result) instance->timer.Start();
    // From here on adapterServices is a plain pointer: the adapter object
    // lives on through the framework's reference.
    instance->adapterServices->Release();
    return result;
}

void InitEngineForDevice(CUsbAudioDevice* device, CDeviceConfig* config) {
    InitAudioEngine(&device->engine, &device->usb.renderPipe, &device->usb.capturePipe, config,
                    &device->timerResolution);
    device->engine.device = device;
    device->waveFunctions.deviceConfig = config;
    device->waveFunctions.bus = &device->engine.bus;
}

// The MIDI part and its transfers, reader and recovery thread come first
// (its subdevice joins with the MIDI miniport); then "Topology", the engine
// thread, the wave subdevices and the physical connections. A failed step
// ends the start; what was registered stays for the removal to undo.
ULONG InstallDeviceFunctions(CUsbAudioDevice* device, ULONG unitIndex, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                             IAdapterServices* adapterServices) {
    device->midi.Init(&device->usb.midiOutPipe, &device->usb.midiInPipe, device, &device->timerResolution);
    InitPinMaps(&device->topologyFactory, &device->config);
    InitEngineForDevice(device, &device->config);
    if (!StartMidiFunctions(device, deviceObject, startIrp, adapterServices, unitIndex)) return 0;
    if (!InstallSubdevice(&device->topologyFactory, deviceObject, startIrp, L"Topology", CLSID_PortTopology,
                          CLSID_PortTopology, adapterServices, nullptr, nullptr, 0, 1))
        return 0;
    // Whether the thread started is not checked: without it every engine
    // command is refused, and the bus turns its clients away.
    device->engine.thread.owner = &device->engine;
    device->engine.thread.Start();
    if (!RegisterPhysicalConnections(&device->waveFunctions, deviceObject, startIrp, adapterServices,
                                     &device->topologyFactory, unitIndex))
        return 0;
    LONG state = device->deviceState;
    if (state != DeviceStateRunning && state != DeviceStateWoken && state != DeviceStatePoweredDown)
        device->deviceState = DeviceStateRunning;
    return 1;
}
