#include "wave/miniport_topology.h"

#include "wave/adapter_interface.h"
#include "wave/subdevice_factory.h"

CMiniportTopology::~CMiniportTopology() {
    if (adapterServices) adapterServices->Release();
}

NTSTATUS CMiniportTopology::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportTopology)) {
        *Interface = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CMiniportTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTTOPOLOGY) {
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterServices, reinterpret_cast<PVOID*>(&adapterServices));
    if (!NT_SUCCESS(status) && adapterServices) {
        adapterServices->Release();
        adapterServices = nullptr;
    }
    return status;
}

NTSTATUS CMiniportTopology::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    const LONG r = factory->renderFilterCount;
    const LONG c = factory->captureFilterCount;
    // Counts outside the room would write past it; they are refused.
    if (r < 0 || c < 0 || r + c > LONG(TOPOLOGY_MAX_PINS / 2)) return STATUS_INVALID_PARAMETER;
    const ULONG R = ULONG(r), C = ULONG(c);
    for (ULONG i = 0; i < 2 * (R + C); i++) {
        pins[i] = TopologyPinTemplate;
        KSPIN_DESCRIPTOR& ks = pins[i].KsPinDescriptor;
        if (i < R) {
            ks.DataFlow = KSPIN_DATAFLOW_IN;
            ks.Category = &KSCATEGORY_AUDIO;
        } else if (i < R + C) {
            ks.DataFlow = KSPIN_DATAFLOW_IN;
            ks.Category = &KSNODETYPE_LINE_CONNECTOR;
            ks.Name = &ZX_PINNAME_LINE_IN;
        } else if (i < 2 * R + C) {
            ks.DataFlow = KSPIN_DATAFLOW_OUT;
            ks.Category = &KSNODETYPE_LINE_CONNECTOR;
            ks.Name = &ZX_PINNAME_LINE_OUT;
        } else {
            ks.DataFlow = KSPIN_DATAFLOW_OUT;
            ks.Category = &KSCATEGORY_AUDIO;
        }
    }
    ULONG n = 0;
    for (ULONG i = 0; i < R + C; i++) nodes[i] = {0, nullptr, &KSNODETYPE_SUM, nullptr};
    for (ULONG path = 0; path < R; path++) {
        connections[n++] = {PCFILTER_NODE, path, path, SUM_NODE_INPUT};
        connections[n++] = {path, SUM_NODE_OUTPUT, PCFILTER_NODE, R + C + path};
    }
    for (ULONG path = 0; path < C; path++) {
        const ULONG node = R + path;
        connections[n++] = {PCFILTER_NODE, R + path, node, SUM_NODE_INPUT};
        connections[n++] = {node, SUM_NODE_OUTPUT, PCFILTER_NODE, 2 * R + C + path};
    }
    filter = {0, nullptr, sizeof(PCPIN_DESCRIPTOR), 2 * (R + C), pins, sizeof(PCNODE_DESCRIPTOR), R + C, nodes,
              n, connections, 0, nullptr};
    *Description = &filter;
    return STATUS_SUCCESS;
}
