// The pin tables of the physical connections between the wave subdevices and
// the topology: per sample rate, which topology pin a wave connector meets.
#pragma once

#include <ntddk.h>

struct PinLookupRow {
    ULONG rate;      // Hz
    LONG threshold;  // connector indexes above it map to `base` alone
    LONG base;
};

const ULONG PIN_LOOKUP_ROWS = 20;

struct PinTable {
    LONG filterCount;
    PinLookupRow rows[PIN_LOOKUP_ROWS];
};

extern const PinTable RenderPinTable;
extern const PinTable CapturePinTable;

// The first row of the rate: base when its threshold is below the connector
// index, else connector index + base; 0 when no row has the rate.
LONG LookupPinIndex(const PinTable* table, ULONG rate, LONG connectorIndex);
