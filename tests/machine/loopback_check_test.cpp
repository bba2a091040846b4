// The loopback comparison says where a recording differs from what was
// played, with both values, how long the difference lasts, and whether the
// audio went on later (frames inserted) or earlier (frames lost) after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "zx/audio_client.h"

namespace {

const WAVEFORMATEX kFormat = {WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
const size_t kLead = 100;

// The recording as the loop gives it: silence for the lead, then the first
// `frames` of `played` (all of them by default), then silence.
std::vector<UCHAR> Recorded(const std::vector<UCHAR>& played, size_t frames = SIZE_MAX, size_t tailFrames = 400) {
    const size_t bytes = std::min(played.size(), frames * 4);
    std::vector<UCHAR> r(kLead * 4 + bytes + tailFrames * 4, 0);
    std::copy(played.begin(), played.begin() + ptrdiff_t(bytes), r.begin() + kLead * 4);
    return r;
}

TEST(LoopbackCheck, SaysWhereAndHowTheRecordingDiffers) {
    const std::vector<UCHAR> played = zx::audio::GenerateTestAudio(kFormat, 5000, 7);
    auto frames = [](std::vector<UCHAR>& audio, size_t first, size_t count) {
        return std::make_pair(audio.begin() + ptrdiff_t(first * 4), audio.begin() + ptrdiff_t((first + count) * 4));
    };
    const struct {
        const char* name;
        std::function<void(std::vector<UCHAR>&)> change;  // of the played copy that is recorded
        size_t mismatchAt, differing;
        ptrdiff_t shift;
    } cases[] = {
        {"exact", [](std::vector<UCHAR>&) {}, 0, 0, 0},
        {"one frame", [](std::vector<UCHAR>& a) { a[2000 * 4] ^= 0x10; }, 2000, 1, 0},
        {"two blocks of 441 swapped",
         [&](std::vector<UCHAR>& a) {
             auto [b1, e1] = frames(a, 1000, 441);
             std::swap_ranges(b1, e1, a.begin() + 1441 * 4);
         },
         1000, 882, 0},
        {"300 frames of silence inserted (a render dropout)",
         [](std::vector<UCHAR>& a) { a.insert(a.begin() + 3000 * 4, 300 * 4, 0); }, 3000, 2000, 300},
        {"220 frames lost", [](std::vector<UCHAR>& a) { a.erase(a.begin() + 3000 * 4, a.begin() + 3220 * 4); }, 3000,
         2000, -220},
    };
    for (const auto& c : cases) {
        std::vector<UCHAR> copy = played;
        c.change(copy);
        const std::vector<UCHAR> recorded = Recorded(copy);
        auto check = zx::audio::CompareLoopback(played, recorded, kFormat);
        ASSERT_TRUE(check.aligned) << c.name;
        EXPECT_EQ(check.leadFrames, kLead) << c.name;
        if (c.differing == 0) {
            EXPECT_TRUE(check.Exact()) << c.name;
            continue;
        }
        EXPECT_EQ(check.firstMismatch, c.mismatchAt) << c.name;
        EXPECT_EQ(check.differingFrames, c.differing) << c.name;
        EXPECT_EQ(check.shift, c.shift) << c.name;
        // Both values at the first mismatch, as 24-bit samples.
        const UCHAR* p = &played[c.mismatchAt * 4];
        const UCHAR* r = &recorded[(c.mismatchAt + kLead) * 4];
        EXPECT_EQ(check.playedValue[0], int16_t(p[0] | p[1] << 8) * 256) << c.name;
        EXPECT_EQ(check.recordedValue[0], int16_t(r[0] | r[1] << 8) * 256) << c.name;
    }
}

TEST(LoopbackCheck, ARecordingThatEndsEarlySaysSo) {
    const std::vector<UCHAR> played = zx::audio::GenerateTestAudio(kFormat, 1000, 3);
    const std::vector<UCHAR> recorded = Recorded(played, 600, 0);
    auto check = zx::audio::CompareLoopback(played, recorded, kFormat);
    ASSERT_TRUE(check.aligned);
    EXPECT_EQ(check.compared, 600u);
    EXPECT_EQ(check.firstMismatch, 600u);
    EXPECT_TRUE(check.recordingEnded);
    EXPECT_EQ(check.differingFrames, 400u);
}

}  // namespace
