// The adapter object of a unit: the driver's private IAdapterServices
// interface and the framework's power-management interface over one
// reference-counted object. Its destructor runs the unit's removal.
#pragma once

#include <portcls.h>

class CDeviceInstance;

// {6B1F0E37-A4C2-4d95-9E3A-52C8D07F1B64}
DEFINE_GUID(IID_IAdapterServices, 0x6B1F0E37, 0xA4C2, 0x4d95, 0x9E, 0x3A, 0x52, 0xC8, 0xD0, 0x7F, 0x1B, 0x64);

DECLARE_INTERFACE_(IAdapterServices, IUnknown) {
    STDMETHOD(Init)(THIS_ PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject) PURE;

protected:
    ~IAdapterServices() = default;
};
typedef IAdapterServices* PADAPTERSERVICES;

class CAdapterServices final : public IAdapterServices, public IAdapterPowerManagement, public CUnknown {
public:
    explicit CAdapterServices(PUNKNOWN outer) : CUnknown(outer), instance(nullptr), powerState(PowerDeviceD0) {}
    ~CAdapterServices() override;

    DECLARE_STD_UNKNOWN()
    STDMETHODIMP Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject) override;
    IMP_IAdapterPowerManagement

    CDeviceInstance* instance;
    LONG powerState;  // device power state last applied: 1 = D0 to 4 = D3
};

NTSTATUS CreateAdapterServices(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_TYPE poolType);
ULONG RegisterAdapterServices(CDeviceInstance* instance, PDEVICE_OBJECT deviceObject);
