#include "wave/pin_tables.h"

const PinTable RenderPinTable = {1, {{44100, 1, 0}}};
const PinTable CapturePinTable = {1, {{44100, 1, 0}}};

LONG LookupPinIndex(const PinTable* table, ULONG rate, LONG connectorIndex) {
    for (const PinLookupRow& row : table->rows) {
        if (row.rate != rate) continue;
        return row.threshold < connectorIndex ? row.base : connectorIndex + row.base;
    }
    return 0;
}
