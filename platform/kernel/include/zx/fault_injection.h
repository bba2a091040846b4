// Fault injection, switched on per test: the n-th operation of a kind from now
// fails (n = 1 is the next one). Reset() switches every fault off.
#pragma once

#include <cstdint>

namespace zx::faults {

enum class Kind {
    PoolAllocation,    // ExAllocatePool*, IoCreateDevice, IoAllocateMdl
    IrpAllocation,     // IoAllocateIrp, IoBuildDeviceIoControlRequest
    ThreadCreation,    // PsCreateSystemThread
    RegistryOpen,      // ZwOpenKey, ZwCreateKey, IoOpenDeviceRegistryKey
    Count
};

// Arms the fault: the n-th operation of this kind from now fails, once.
void FailNth(Kind kind, uint32_t n);
// Every operation of this kind fails until Reset.
void FailAll(Kind kind);
void Reset();
// Whether a fault of this kind is still waiting to fire.
bool Armed(Kind kind);

// Called by the platform before an operation of the kind; true: fail it.
bool ShouldFail(Kind kind);

}  // namespace zx::faults
