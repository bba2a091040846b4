// The adapter object of a unit: the driver's private IAdapterServices
// interface and the framework's power-management interface over one
// reference-counted object. Its destructor runs the unit's removal.
#pragma once

#include <portcls.h>

#include "wave/adapter_interface.h"

class CDeviceInstance;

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
