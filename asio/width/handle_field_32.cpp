#include "width/width.h"

// A 32-bit process's handle values are 32 bits wide; the kernel driver
// reads them sign-extended, as the system widens a 32-bit caller's handles.
ULONGLONG HandleField(HANDLE handle) { return ULONGLONG(LONGLONG(LONG(ULONG(reinterpret_cast<ULONG_PTR>(handle))))); }
