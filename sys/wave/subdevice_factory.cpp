#include "wave/subdevice_factory.h"

#include "wave/miniport_topology.h"
#include "wave/miniport_wave_cyclic.h"

namespace {

const ULONG MINIPORT_TAG = 'rCcP';  // shows as "PcCr"

// Every miniport of the driver is made the same way: zero-filled from the
// given pool, its framework part built with the outer unknown, one reference.
template <class Miniport, class Interface>
NTSTATUS NewMiniport(PUNKNOWN* out, PUNKNOWN outer, POOL_TYPE poolType, Miniport** made) {
    auto* miniport = new (poolType, MINIPORT_TAG) Miniport(outer);
    if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<Interface*>(miniport);
    (*out)->AddRef();
    *made = miniport;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CSubdeviceFactory::CreateMiniport(PUNKNOWN* outMiniport, REFCLSID miniportClassId, PUNKNOWN,
                                           POOL_TYPE) {
    return PcNewMiniport(reinterpret_cast<PMINIPORT*>(outMiniport), miniportClassId);
}

void CSubdeviceFactory::Clear() {
    port = nullptr;
    miniport = nullptr;
    portInterface = nullptr;
    portUnknown = nullptr;
}

void CSubdeviceFactory::ReleaseKeptPort() {
    if (portInterface) portInterface->Release();
    if (portUnknown) portUnknown->Release();
    portInterface = nullptr;
    portUnknown = nullptr;
}

NTSTATUS CTopologySubdeviceFactory::CreateMiniport(PUNKNOWN* outMiniport, REFCLSID, PUNKNOWN outer,
                                                   POOL_TYPE poolType) {
    CMiniportTopology* made;
    return NewMiniport<CMiniportTopology, IMiniportTopology>(outMiniport, outer, poolType, &made);
}

ULONG CTopologySubdeviceFactory::BindMiniport() {
    static_cast<CMiniportTopology*>(static_cast<IMiniportTopology*>(miniport))->factory = this;
    return 1;
}

NTSTATUS CWaveSubdeviceFactory::CreateMiniport(PUNKNOWN* outMiniport, REFCLSID, PUNKNOWN outer, POOL_TYPE poolType) {
    CMiniportWaveCyclic* made;
    return NewMiniport<CMiniportWaveCyclic, IMiniportWaveCyclic>(outMiniport, outer, poolType, &made);
}

ULONG CWaveSubdeviceFactory::BindMiniport() {
    BindWaveMiniport(static_cast<CMiniportWaveCyclic*>(static_cast<IMiniportWaveCyclic*>(miniport)), this);
    return 1;
}

ULONG InstallSubdevice(CSubdeviceFactory* factory, PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name,
                       REFCLSID portClassId, REFCLSID miniportClassId, PUNKNOWN adapter, PRESOURCELIST resources,
                       const GUID* portInterfaceId, ULONG keepPortInterface, ULONG keepPortUnknown) {
    if (!NT_SUCCESS(PcNewPort(&factory->port, portClassId))) {
        factory->port = nullptr;
        return 0;
    }
    if (keepPortInterface && portInterfaceId)
        factory->port->QueryInterface(*portInterfaceId, reinterpret_cast<PVOID*>(&factory->portInterface));
    NTSTATUS status = factory->CreateMiniport(&factory->miniport, miniportClassId, nullptr, NonPagedPool);
    if (NT_SUCCESS(status)) {
        factory->BindMiniport();
        status = factory->port->Init(deviceObject, irp, factory->miniport, adapter, resources);
        if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, const_cast<PWSTR>(name), factory->port);
        // The port holds its own reference from Init on.
        factory->miniport->Release();
        factory->miniport = nullptr;
    }
    const ULONG installed = NT_SUCCESS(status) ? 1 : 0;
    if (installed && keepPortUnknown)
        factory->port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&factory->portUnknown));
    if (!installed && factory->portInterface) {
        factory->portInterface->Release();
        factory->portInterface = nullptr;
    }
    factory->port->Release();
    factory->port = nullptr;
    return installed;
}
