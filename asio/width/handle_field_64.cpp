#include "width/width.h"

ULONGLONG HandleField(HANDLE handle) { return ULONGLONG(reinterpret_cast<ULONG_PTR>(handle)); }
