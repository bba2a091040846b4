#include "driver/adapter_services.h"

#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/unit_lifecycle.h"

namespace {
const ULONG ADAPTER_OBJECT_TAG = 'rCcP';  // shows as "PcCr"
}

NTSTATUS CreateAdapterServices(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE poolType) {
    auto* object = new (poolType, ADAPTER_OBJECT_TAG) CAdapterServices(outer);
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = static_cast<IAdapterServices*>(object);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

ULONG RegisterAdapterServices(CDeviceInstance* instance, PDEVICE_OBJECT deviceObject) {
    PUNKNOWN unknown = nullptr;
    if (!NT_SUCCESS(CreateAdapterServices(&unknown, IID_IAdapterServices, nullptr, NonPagedPool))) return 0;
    IAdapterServices* services = nullptr;
    if (NT_SUCCESS(unknown->QueryInterface(IID_IAdapterServices, reinterpret_cast<PVOID*>(&services))) &&
        NT_SUCCESS(services->Init(nullptr, deviceObject)))
        PcRegisterAdapterPowerManagement(unknown, deviceObject);
    instance->adapterServices = services;
    unknown->Release();
    return services ? 1 : 0;
}

// The last release of the adapter object: the unit's removal.
CAdapterServices::~CAdapterServices() {
    if (!instance) return;
    instance->timer.Stop();
    StopDevice(&instance->device);
    ReleaseDeviceObject(instance);
}

NTSTATUS CAdapterServices::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IAdapterServices)) {
        *Interface = static_cast<IAdapterServices*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = static_cast<IAdapterPowerManagement*>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterServices::Init(PRESOURCELIST, PDEVICE_OBJECT DeviceObject) {
    instance = AdapterExtensionOf(DeviceObject)->instance;
    powerState = PowerDeviceD0;
    return STATUS_SUCCESS;
}

void CAdapterServices::PowerChangeState(POWER_STATE NewState) {
    LONG state = NewState.DeviceState;
    if (state == powerState) return;
    if (state == PowerDeviceD0) {
        powerState = PowerDeviceD0;
        if (PowerUpDevice(&instance->device)) instance->timer.Start();
    } else if (state >= PowerDeviceD1 && state <= PowerDeviceD3) {
        powerState = state;
        instance->timer.Stop();
        PowerDownDevice(&instance->device);
    }
}

NTSTATUS CAdapterServices::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    LONG state = NewStateQuery.DeviceState;
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CAdapterServices::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    PowerDeviceCaps->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}
