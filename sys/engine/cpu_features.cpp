#include "engine/cpu_features.h"

#include "engine/sample_converters.h"

// The compilers' own intrinsic headers: the Windows target's, or GCC's and
// clang's elsewhere.
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#define ZX_HAVE_CPUID 1
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZX_HAVE_CPUID 1
#endif

namespace {

// CPUID leaf 1, ECX: the feature bits.
const ULONG CPUID_ECX_SSSE3 = 1u << 9;
const ULONG CPUID_ECX_SSE41 = 1u << 19;

#if defined(ZX_HAVE_CPUID)
ULONG FeatureBitsEcx() {
#if defined(_MSC_VER)
    int registers[4];
    __cpuid(registers, 0);
    if (registers[0] < 1) return 0;
    __cpuid(registers, 1);
    return ULONG(registers[2]);
#else
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    return ecx;
#endif
}
#endif

}  // namespace

ULONG QueryProcessorVectorLevel() {
#if defined(ZX_HAVE_CPUID) && (defined(__x86_64__) || defined(_M_X64))
    ULONG ecx = FeatureBitsEcx();
    if ((ecx & CPUID_ECX_SSSE3) && (ecx & CPUID_ECX_SSE41)) return SAMPLE_CONVERTERS_SSE41;
    if (ecx & CPUID_ECX_SSSE3) return SAMPLE_CONVERTERS_SSSE3;
    return SAMPLE_CONVERTERS_SSE2;
#else
    return SAMPLE_CONVERTERS_REFERENCE;
#endif
}
