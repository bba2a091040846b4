// What differs between the 64-bit and the 32-bit build of the ASIO driver;
// each fact lives in one small file per build (width/*_64.cpp, *_32.cpp),
// and the build links the files of its width.
#pragma once

#include <windows.h>

// The file name the library registers as its InprocServer32.
const char* AsioLibraryFileName();

// A handle as the 64-bit field of a record to the kernel driver: the 32-bit
// build sign-extends the handle value, the 64-bit build stores it unchanged.
ULONGLONG HandleField(HANDLE handle);

// The control panel's command line for WinExec, into a buffer of `size`
// characters.
void FormatControlPanelCommand(char* buffer, size_t size);
