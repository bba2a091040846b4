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
