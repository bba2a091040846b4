// What the processor offers beyond the x64 baseline, for the choice of the
// vector kernels.
#pragma once

#include <ntddk.h>

// The best sample-converter kernel set the processor runs, one of the
// SAMPLE_CONVERTERS_* values: SSE2 is part of every x64 processor, SSSE3 and
// SSE4.1 are asked of CPUID. Outside x86 only the scalar code.
ULONG QueryProcessorVectorLevel();
