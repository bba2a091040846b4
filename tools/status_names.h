// Names for the status codes and Win32 errors the run prints, as
// "STATUS_INSUFFICIENT_RESOURCES (0xC000009A)" and "ERROR_ACCESS_DENIED (5)".
#pragma once

#include <windows.h>

#include <string>

std::string StatusText(NTSTATUS status);
std::string ErrorText(DWORD error);
