// The topology filter's tables: the pin-name GUIDs of its line connectors
// and the template every pin starts from. CMiniportTopology::GetDescription
// builds the pins, nodes and connections from the unit's filter counts.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "wave/wave_filter_tables.h"

// The names of the line-in and the line-out connector pins.
// {3C5A0B4E-7D21-4F8A-B6C3-1E9D20F4A701}
DEFINE_GUID(ZX_PINNAME_LINE_IN, 0x3C5A0B4E, 0x7D21, 0x4F8A, 0xB6, 0xC3, 0x1E, 0x9D, 0x20, 0xF4, 0xA7, 0x01);
// {3C5A0B4E-7D21-4F8A-B6C3-1E9D20F4A702}
DEFINE_GUID(ZX_PINNAME_LINE_OUT, 0x3C5A0B4E, 0x7D21, 0x4F8A, 0xB6, 0xC3, 0x1E, 0x9D, 0x20, 0xF4, 0xA7, 0x02);

// No instances, no automation, no interfaces or mediums, the analog range.
inline const PCPIN_DESCRIPTOR TopologyPinTemplate = {
    0, 0, 0, nullptr,
    {0, nullptr, 0, nullptr, 1, AnalogBridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr, nullptr,
     {0}}};

// The descriptor room of the topology miniport.
inline constexpr ULONG TOPOLOGY_MAX_PINS = 255;
inline constexpr ULONG TOPOLOGY_MAX_NODES = 255;
inline constexpr ULONG TOPOLOGY_MAX_CONNECTIONS = 255;
// Input pin and output pin of a SUM node.
inline constexpr ULONG SUM_NODE_INPUT = 1;
inline constexpr ULONG SUM_NODE_OUTPUT = 0;
