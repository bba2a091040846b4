// Records of the control device's requests that cross between user mode and
// the driver and belong to no single request group's header. User-mode
// components include this header; the layouts are pinned below.
#pragma once

#include <ntdef.h>
#include <stddef.h>

// A request that carries one 16-bit value: the low 16 bits of `value` are
// the value, the other bytes carry nothing.
struct ValueRecord {
    ULONG reserved;
    ULONG value;
};
static_assert(sizeof(ValueRecord) == 8, "ValueRecord is 8 bytes");
static_assert(offsetof(ValueRecord, value) == 4, "ValueRecord layout");
