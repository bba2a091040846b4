// The driver's private interface on a unit's adapter object. Every miniport
// of the unit queries its adapter IUnknown for it in Init and keeps the
// reference for its own life; the adapter object itself is made by the start
// sequence (driver/adapter_services.h).
#pragma once

#include <portcls.h>

// {6B1F0E37-A4C2-4d95-9E3A-52C8D07F1B64}
DEFINE_GUID(IID_IAdapterServices, 0x6B1F0E37, 0xA4C2, 0x4d95, 0x9E, 0x3A, 0x52, 0xC8, 0xD0, 0x7F, 0x1B, 0x64);

DECLARE_INTERFACE_(IAdapterServices, IUnknown) {
    STDMETHOD(Init)(THIS_ PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject) PURE;

protected:
    ~IAdapterServices() = default;
};
typedef IAdapterServices* PADAPTERSERVICES;
