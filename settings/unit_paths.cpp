/*
 * Fills all entries from one base name; k = 2 gives index 2 and \\.\Kxwm7394003.
 */
#include "unit_paths.h"

#include <afxwin.h>

namespace {

const wchar_t kControlDeviceBaseName[] = L"Kxwm7394";

}  // namespace

void FillUnitPathTable(UnitPathTable& table) {
    for (ULONG k = 0; k < MAX_UNITS; ++k) {
        UnitPath& entry = table.entries[k];
        entry.index = LONG(k);
        CString path;
        path.Format(L"\\\\.\\%s00%d", kControlDeviceBaseName, int(k) + 1);
        // One element stays free for the terminator, so a longer path is cut.
        const int length = path.GetLength() < MAX_PATH - 1 ? path.GetLength() : MAX_PATH - 1;
        for (int i = 0; i < length; ++i) entry.path[i] = path.GetAt(i);
        entry.path[length] = 0;
    }
}
