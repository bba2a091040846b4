// libFuzzer target: one conversion of a random case by the selected vector
// kernel set and by the scalar code must give the same bytes, cursor and
// accumulators, and touch nothing outside the buffers (the sanitizers
// watch).
#include <cstdio>
#include <cstdlib>

#include "engine/converter_equivalence.h"
#include "engine/cpu_features.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    uint32_t Take(uint32_t bytes) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < bytes && size; i++, data++, size--) v |= uint32_t(*data) << (8 * i);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zx::test;
    static const ULONG offered = QueryProcessorVectorLevel();
    Input in{data, size};
    ConverterCase c;
    c.level = in.Take(1) % (offered + 1);
    c.op = ConverterOp(in.Take(1) % ULONG(ConverterOp::Count));
    c.width = in.Take(1) % 6;
    const ULONG samples = 1 + in.Take(1) % 3;
    c.stride = (c.width ? c.width : 1) * samples + in.Take(1) % 3 * (in.Take(1) % 4 == 0);
    c.channel = in.Take(1) % 2;
    const ULONG steps[] = {6, 6, 6, 3, 9, 12};
    c.deviceStep = steps[in.Take(1) % 6];
    c.frames = 1 + in.Take(2) % 700;
    c.cursor = in.Take(2) % c.frames;
    c.count = in.Take(2) % 2400;
    c.seed = in.Take(4);
    if (!ValidCase(c)) return 0;
    std::string difference = CompareWithReference(c);
    if (!difference.empty()) {
        fprintf(stderr, "%s\n", difference.c_str());
        abort();
    }
    return 0;
}
