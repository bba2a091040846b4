// The topology miniport of a unit's "Topology" subdevice: a plain
// pass-through built from the unit's filter counts, with no controls. For
// render wave filter r a path from bridge pin r through SUM node r to a
// line-out connector; for capture wave filter c a path from a line-in
// connector through SUM node R + c to a bridge pin:
//
//   pins 0 .. R-1            bridge inputs from the render wave filters
//   pins R .. R+C-1          line-in connectors
//   pins R+C .. 2R+C-1       line-out connectors
//   pins 2R+C .. 2R+2C-1     bridge outputs to the capture wave filters
//
// Called by the port-class framework at PASSIVE_LEVEL, without a lock;
// GetDescription rebuilds the tables in place on every call.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "wave/topology_filter_tables.h"

class CTopologySubdeviceFactory;
struct IAdapterServices;

class CMiniportTopology final : public IMiniportTopology, public CUnknown {
public:
    explicit CMiniportTopology(PUNKNOWN outer) : CUnknown(outer), adapterServices(nullptr), factory(nullptr) {}
    ~CMiniportTopology() override;

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportTopology

    IAdapterServices* adapterServices;
    CTopologySubdeviceFactory* factory;
    PCFILTER_DESCRIPTOR filter;
    PCPIN_DESCRIPTOR pins[TOPOLOGY_MAX_PINS];
    PCNODE_DESCRIPTOR nodes[TOPOLOGY_MAX_NODES];
    PCCONNECTION_DESCRIPTOR connections[TOPOLOGY_MAX_CONNECTIONS];
};
