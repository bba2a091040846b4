// Records of the control device's device-information requests, shared with
// user mode.
#pragma once

#include <ntdef.h>
#include <stddef.h>

const ULONG HOST_CONTROLLER_NAME_BYTES = 2048;

// The USB host controller's name: UTF-16 with a NUL right after it, or
// "NoHostName" (byteLength 20) when the bus does not tell.
struct HostControllerName {
    ULONG reserved;    // not written by the driver
    ULONG byteLength;  // bytes of the name, without its NUL
    WCHAR name[HOST_CONTROLLER_NAME_BYTES / sizeof(WCHAR)];
};
static_assert(sizeof(HostControllerName) == 2056, "HostControllerName is 2056 bytes");
static_assert(offsetof(HostControllerName, name) == 8, "HostControllerName layout");

// Whether two controller names name different controllers, as the user-mode
// admission of units to one ASIO device compares them: they differ in
// byteLength or, byte by byte with the letters A to Z taken as a to z, in
// their first byteLength bytes (at most the name field).
inline bool HostControllerNamesDiffer(const HostControllerName& a, const HostControllerName& b) {
    if (a.byteLength != b.byteLength) return true;
    const ULONG length = a.byteLength < HOST_CONTROLLER_NAME_BYTES ? a.byteLength : HOST_CONTROLLER_NAME_BYTES;
    const UCHAR* left = reinterpret_cast<const UCHAR*>(a.name);
    const UCHAR* right = reinterpret_cast<const UCHAR*>(b.name);
    for (ULONG i = 0; i < length; ++i) {
        const UCHAR l = left[i] >= 'A' && left[i] <= 'Z' ? UCHAR(left[i] + 32) : left[i];
        const UCHAR r = right[i] >= 'A' && right[i] <= 'Z' ? UCHAR(right[i] + 32) : right[i];
        if (l != r) return true;
    }
    return false;
}
