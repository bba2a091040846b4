// The multimedia clock: milliseconds of the machine clock, the one behind
// KeQueryInterruptTime.
#pragma once

#include "windows.h"

EXTERN_C DWORD WINAPI timeGetTime(void);
