// The vector kernels give the scalar code's bytes: every kernel set this
// processor runs, every converter and width, the layouts with kernels and
// their neighbours without, cursors at the start, inside and one sample
// before the end, and lengths around the kernels' block sizes, past the
// buffer's end and at the bus's cycle sizes. The bus's clamp and pack the
// same for the accumulator's extremes.
#include <gtest/gtest.h>

#include "engine/converter_equivalence.h"
#include "engine/cpu_features.h"

namespace zx::test {
namespace {

std::vector<ULONG> Levels() {
    std::vector<ULONG> levels;
    for (ULONG level = SAMPLE_CONVERTERS_SSE2; level <= QueryProcessorVectorLevel(); level++) levels.push_back(level);
    return levels;
}

// One kernel set per test, so that the sets run side by side.
class SampleKernelSet : public testing::TestWithParam<ULONG> {};

TEST_P(SampleKernelSet, GivesTheReferenceBytes) {
    const ULONG level = GetParam();
    if (level > QueryProcessorVectorLevel()) GTEST_SKIP() << "the processor does not run kernel set " << level;
    const ConverterOp ops[] = {ConverterOp::Copy,       ConverterOp::Average,    ConverterOp::Read,
                               ConverterOp::Add,        ConverterOp::StereoCopy, ConverterOp::Fold,
                               ConverterOp::StereoRead, ConverterOp::StereoAdd};
    // Strides in samples of the width plus extra bytes: mono, stereo, and
    // layouts the kernels do not take.
    const struct {
        ULONG samples, extra, step;
    } layouts[] = {{1, 0, 6}, {2, 0, 6}, {2, 1, 6}, {2, 0, 9}};
    const ULONG bufferFrames[] = {7, 61, 300};
    const ULONG counts[] = {0, 1, 3, 5, 8, 9, 17, 24, 33, 49, 65, 264, 1152};
    uint32_t seed = 1;
    {
        for (ConverterOp op : ops) {
            for (ULONG width = 0; width <= 5; width++) {
                for (const auto& layout : layouts) {
                    for (ULONG frames : bufferFrames) {
                        for (ULONG count : counts) {
                            for (ULONG at : {0u, frames / 2, frames - 1}) {
                                for (ULONG channel : {0u, 1u}) {
                                    ConverterCase c;
                                    c.level = level;
                                    c.op = op;
                                    c.width = width;
                                    c.stride = (width ? width : 1) * layout.samples + layout.extra;
                                    c.channel = channel;
                                    c.deviceStep = layout.step;
                                    c.frames = frames;
                                    c.cursor = at;
                                    c.count = count;
                                    c.seed = seed++;
                                    // Long runs only where the buffer is long
                                    // enough not to repeat itself much.
                                    if (count > 4 * frames) continue;
                                    // Widths outside 1 to 4 convert nothing in any layout.
                                    if ((width < 1 || width > 4) && &layout != &layouts[1]) continue;
                                    // The two-channel forms start at channel 0.
                                    if (channel && (op == ConverterOp::StereoCopy || op == ConverterOp::Fold ||
                                                    op == ConverterOp::StereoRead || op == ConverterOp::StereoAdd))
                                        continue;
                                    if (!ValidCase(c)) continue;
                                    std::string difference = CompareWithReference(c);
                                    ASSERT_TRUE(difference.empty()) << difference;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SampleKernels, SampleKernelSet,
                         testing::Values(SAMPLE_CONVERTERS_SSE2, SAMPLE_CONVERTERS_SSSE3, SAMPLE_CONVERTERS_SSE41));

TEST(SampleKernels, ClampAndPackGivesTheReferenceBytes) {
    ASSERT_FALSE(Levels().empty()) << "an x64 processor runs at least the SSE2 kernels";
    uint32_t seed = 1;
    for (ULONG level : Levels()) {
        for (ULONG count = 0; count <= 40; count++) {
            for (int repeat = 0; repeat < 4; repeat++) {
                ConverterCase c;
                c.level = level;
                c.op = ConverterOp::Pack;
                c.count = count;
                c.seed = seed++;
                std::string difference = CompareWithReference(c);
                ASSERT_TRUE(difference.empty()) << difference;
            }
        }
        ConverterCase c;
        c.level = level;
        c.op = ConverterOp::Pack;
        c.count = 1152;
        std::string difference = CompareWithReference(c);
        ASSERT_TRUE(difference.empty()) << difference;
    }
}

// The selection stays within what the processor offers, and driver entry
// selects the best of it.
TEST(SampleKernels, TheDriverSelectsTheBestKernelSetTheProcessorRuns) {
    const ULONG offered = QueryProcessorVectorLevel();
    EXPECT_EQ(SelectSampleConverterLevel(SAMPLE_CONVERTERS_SSE41 + 5), offered);
    EXPECT_EQ(SelectSampleConverterLevel(SAMPLE_CONVERTERS_REFERENCE), SAMPLE_CONVERTERS_REFERENCE);
    EXPECT_EQ(InitSampleConverters(), offered);
    EXPECT_EQ(CurrentSampleConverterLevel(), offered);
}

}  // namespace
}  // namespace zx::test
