// Subdevice factories and the install sequence. A factory lives in the
// unit's device object and knows which miniport to make and how to bind it
// to the driver's state; InstallSubdevice turns a factory into a registered
// subdevice: port, miniport, binding, IPort::Init, PcRegisterSubdevice.
//
// The factories are not reference counted: the device object outlives every
// miniport bound to them. They run only in the unit's start request, at
// PASSIVE_LEVEL, on one thread.
#pragma once

#include <portcls.h>

#include "wave/wave_subdevice_table.h"

class CChannelBuffer;
class CDeviceConfig;

class CSubdeviceFactory {
public:
    CSubdeviceFactory() : port(nullptr), miniport(nullptr), portInterface(nullptr), portUnknown(nullptr) {}

    // The new miniport's IUnknown with one reference. This default asks the
    // framework for a miniport of its own of the class; the driver's
    // factories make their own.
    virtual NTSTATUS CreateMiniport(PUNKNOWN* outMiniport, REFCLSID miniportClassId, PUNKNOWN outer,
                                    POOL_TYPE poolType);
    // Hands driver state to the miniport just made; 0 by default.
    virtual ULONG BindMiniport() { return 0; }
    virtual PUNKNOWN GetPortInterface() { return portInterface; }
    virtual PUNKNOWN GetPort() { return portUnknown; }

    // Drops a kept port IUnknown and port interface (the unit's teardown).
    void ReleaseKeptPort();
    void Clear();

    PPORT port;           // held only during the install sequence
    PUNKNOWN miniport;    // held only during the install sequence
    PUNKNOWN portInterface;  // kept when the caller asks (none of this driver's do)
    PUNKNOWN portUnknown;    // kept with one reference when the caller asks

protected:
    ~CSubdeviceFactory() = default;
};

// The "Topology" subdevice: a CMiniportTopology over the unit's filter
// counts and pin maps.
class CTopologySubdeviceFactory final : public CSubdeviceFactory {
public:
    static const LONG PIN_MAP_ENTRIES = 128;

    CTopologySubdeviceFactory() : deviceConfig(nullptr), renderFilterCount(0), captureFilterCount(0) {}
    NTSTATUS CreateMiniport(PUNKNOWN* outMiniport, REFCLSID miniportClassId, PUNKNOWN outer,
                            POOL_TYPE poolType) override;
    ULONG BindMiniport() override;

    CDeviceConfig* deviceConfig;
    LONG renderPinMap[PIN_MAP_ENTRIES];   // topology pin of render connector k
    LONG capturePinMap[PIN_MAP_ENTRIES];  // topology pin of capture connector k
    LONG renderFilterCount;
    LONG captureFilterCount;
};

// A wave subdevice: a CMiniportWaveCyclic over its channel buffer.
class CWaveSubdeviceFactory final : public CSubdeviceFactory {
public:
    CWaveSubdeviceFactory() : renderBuffer(nullptr), captureBuffer(nullptr), deviceConfig(nullptr), config(nullptr) {}
    NTSTATUS CreateMiniport(PUNKNOWN* outMiniport, REFCLSID miniportClassId, PUNKNOWN outer,
                            POOL_TYPE poolType) override;
    ULONG BindMiniport() override;

    CChannelBuffer* renderBuffer;
    CChannelBuffer* captureBuffer;
    CDeviceConfig* deviceConfig;
    const WaveSubdeviceConfig* config;
};

// 1 when every step succeeded. Whatever happens, the factory holds no
// reference on the miniport afterwards and none on the port except the kept
// portUnknown of a successful install.
ULONG InstallSubdevice(CSubdeviceFactory* factory, PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name,
                       REFCLSID portClassId, REFCLSID miniportClassId, PUNKNOWN adapter, PRESOURCELIST resources,
                       const GUID* portInterfaceId, ULONG keepPortInterface, ULONG keepPortUnknown);
