// The formatted-output routines of the C runtime that the user-mode
// deliverables use, as code compiled for the Windows targets sees them. Only
// the Windows syntax check puts this folder on the include path.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int __cdecl sprintf(char* buffer, const char* format, ...);
int __cdecl snprintf(char* buffer, size_t count, const char* format, ...);

#ifdef __cplusplus
}
#endif
