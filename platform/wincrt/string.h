// The memory routines of the C runtime as code compiled for the Windows
// targets sees them (the compiler treats them as built-ins). Only the Windows
// syntax check puts this folder on the include path; host builds use the
// host C library, which the platform headers include under the same name.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* __cdecl memcpy(void* destination, const void* source, size_t count);
void* __cdecl memmove(void* destination, const void* source, size_t count);
void* __cdecl memset(void* destination, int value, size_t count);
int __cdecl memcmp(const void* first, const void* second, size_t count);
size_t __cdecl strlen(const char* text);
char* __cdecl strcpy(char* destination, const char* source);
char* __cdecl strncpy(char* destination, const char* source, size_t count);
int __cdecl strcmp(const char* first, const char* second);
int __cdecl strncmp(const char* first, const char* second, size_t count);

#ifdef __cplusplus
}
#endif
