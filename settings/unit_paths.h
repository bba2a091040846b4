// The four control-device paths the program addresses, unit 1 to unit 4:
// every control-device request walks them in this order.
#pragma once

#include <windows.h>

#include "public/ioctl.h"

struct UnitPath {
    LONG index;            // 0 to 3
    WCHAR path[MAX_PATH];  // \\.\Kxwm7394001 to \\.\Kxwm7394004
};

struct UnitPathTable {
    UnitPath entries[MAX_UNITS];
};

void FillUnitPathTable(UnitPathTable& table);
