// The user-mode pin create of the kernel-streaming library: the connection
// and its data format travel as binary data in the name of a file opened
// relative to the filter's file, after KSSTRING_Pin and a backslash.
#include <windows.h>

#include <ks.h>

#include <cstring>
#include <string>

#include "win32_private.h"
#include "zx/io.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

EXTERN_C DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                                  PHANDLE ConnectionHandle) {
    if (!Connect || !ConnectionHandle) return ERROR_INVALID_PARAMETER;
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    if (format->FormatSize < sizeof(KSDATAFORMAT)) return ERROR_INVALID_PARAMETER;
    // The binary part is padded to whole UTF-16 units.
    const size_t bytes = sizeof(KSPIN_CONNECT) + format->FormatSize;
    std::u16string name = reinterpret_cast<const char16_t*>(KSSTRING_Pin);
    name += u'\\';
    const size_t prefix = name.size();
    name.resize(prefix + (bytes + 1) / 2, 0);
    memcpy(name.data() + prefix, Connect, bytes);
    HANDLE handle = nullptr;
    NTSTATUS status = zx::io::CreateFileRelative(FilterHandle, name, DesiredAccess, UserMode, &handle);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    *ConnectionHandle = handle;
    return ERROR_SUCCESS;
}
