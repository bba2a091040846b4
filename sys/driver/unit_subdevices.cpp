// The unit's port-class subdevices as the start sequence installs them: the
// topology factory's pin maps, the wave subdevices and the physical
// connections between the filters, and the port references the factories
// keep until the unit's removal.
#include "device/device_object.h"
#include "driver/unit_lifecycle.h"
#include "settings/device_config.h"
#include "wave/pin_tables.h"

void InitPinMaps(CTopologySubdeviceFactory* factory, CDeviceConfig* config) {
    factory->deviceConfig = config;
    factory->renderFilterCount = RenderPinTable.filterCount;
    factory->captureFilterCount = CapturePinTable.filterCount;
    for (LONG i = 0; i < CTopologySubdeviceFactory::PIN_MAP_ENTRIES; i++) {
        factory->renderPinMap[i] = i;
        factory->capturePinMap[i] = i + 2 * factory->renderFilterCount + factory->captureFilterCount;
    }
}

ULONG RegisterPhysicalConnections(CWaveFunctionSet* set, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                                  PUNKNOWN adapterServices, CTopologySubdeviceFactory* topology, ULONG) {
    if (!CreateWaveSubdevices(set, deviceObject, startIrp, adapterServices)) return 0;
    PUNKNOWN topologyPort = topology->GetPort();
    if (!topologyPort) return 0;
    const ULONG rate = topology->deviceConfig->sampleRate;
    for (LONG i = 0; i < set->subdeviceCount; i++) {
        CWaveSubdeviceFactory* factory = &set->factories[i];
        PUNKNOWN wavePort = factory->GetPort();
        if (!wavePort) continue;
        const LONG connector = factory->config->connectorIndex;
        const LONG k = LookupPinIndex(factory->config->type == WAVE_SUBDEVICE_RENDER ? &RenderPinTable
                                                                                   : &CapturePinTable,
                                      rate, connector);
        if (k < 0 || k >= CTopologySubdeviceFactory::PIN_MAP_ENTRIES) continue;
        wavePort->AddRef();
        topologyPort->AddRef();
        // The registrations' statuses are not checked: a connection the
        // framework refuses only leaves the topology less complete.
        if (factory->config->type == WAVE_SUBDEVICE_RENDER) {
            PcRegisterPhysicalConnection(deviceObject, wavePort, 0, topologyPort, ULONG(topology->renderPinMap[k]));
        } else if (factory->config->type == WAVE_SUBDEVICE_CAPTURE) {
            PcRegisterPhysicalConnection(deviceObject, topologyPort, ULONG(topology->capturePinMap[k]), wavePort, 1);
        }
        topologyPort->Release();
        wavePort->Release();
    }
    return 1;
}

void ReleaseSubdevicePorts(CUsbAudioDevice* device) {
    device->topologyFactory.ReleaseKeptPort();
    for (CWaveSubdeviceFactory& factory : device->waveFunctions.factories) factory.ReleaseKeptPort();
}
