// The rate table, the buffer-size tables and the computations on them.
#include <gtest/gtest.h>

#include "device/device_object.h"
#include "settings/rate_tables.h"
#include "settings/settings_store.h"
#include "zx/clock.h"

namespace {

class RateTables : public ::testing::Test {
protected:
    void SetUp() override {
        ResetRateTable();
        SetDefaultSettings(&settings);
    }
    void TearDown() override { ResetRateTable(); }

    // A configuration view as a started unit has it.
    struct Config : CDeviceConfig {
        Config(SettingsRecord* s, ULONG rate, ULONG highSpeedFlag) {
            settings = s;
            sampleRate = rate;
            highSpeed = highSpeedFlag;
            owner = nullptr;
        }
    };

    SettingsRecord settings{};
};

TEST_F(RateTables, ColumnsAndLatenciesByRate) {
    EXPECT_EQ(GetRateColumn3(44100), 3);
    EXPECT_EQ(GetRateColumn3(96000), 2);
    EXPECT_EQ(GetRateColumn5(44100), 0);
    EXPECT_EQ(GetRateLatencyA(44100), 178);
    EXPECT_EQ(GetRateLatencyB(192000), -192);
    for (ULONG rate : {22050u, 0u, 384000u}) {
        EXPECT_EQ(GetRateColumn3(rate), 0) << rate;
        EXPECT_EQ(GetRateLatencyA(rate), 0) << rate;
        EXPECT_EQ(GetRateLatencyB(rate), 0) << rate;
    }
}

TEST_F(RateTables, UpdateRateTableDerivesTheStartOffsets) {
    const struct {
        ULONG rate, samples;
        LONG offsetMs, offsetMicroframes;
    } cases[] = {
        {32000, 109, 3, 27}, {44100, 134, 3, 24}, {48000, 143, 2, 23},   {88200, 229, 2, 20},
        {96000, 245, 2, 20}, {176400, 416, 2, 18}, {192000, 449, 2, 18},
    };
    for (const auto& c : cases) {
        UpdateRateTable(c.rate, c.samples);
        EXPECT_EQ(GetRateColumn3(c.rate), c.offsetMs) << c.rate;
        EXPECT_EQ(GetRateColumn5(c.rate), c.offsetMicroframes) << c.rate;
        EXPECT_EQ(GetRateLatencyA(c.rate), LONG(c.samples) + LONG(c.rate / 1000)) << c.rate;
    }
    UpdateRateTable(22050, 100);  // no row: nothing changes
    EXPECT_EQ(GetRateColumn3(22050), 0);
}

TEST_F(RateTables, PrimedMillisecondsPerBufferSizeIndex) {
    const LONG primed[] = {2, 3, 4, 5, 6, 8, 12, 16, 25, 42};
    for (ULONG i = 0; i <= BUFFER_SIZE_INDEX_MAX; i++) {
        settings.bufSize2 = i;
        EXPECT_EQ(ComputePrimeMilliseconds(&settings), primed[i]) << i;
    }
}

// Every index at every rate of the table, both modes; plus rates between
// rows and above the last one.
TEST_F(RateTables, BufferSizesForEveryIndexRateAndMode) {
    const LONG ms[] = {1, 1, 1, 1, 2, 2, 3, 4, 5, 6};
    const struct {
        ULONG rate;
        LONG smaller, normal;  // frames per millisecond step
    } rates[] = {
        {32000, 96, 144},   {44100, 96, 144},   {48000, 112, 160},  {88200, 208, 288},  {96000, 224, 320},
        {176400, 464, 672}, {192000, 464, 672}, {22050, 96, 144},   {50000, 208, 288},  {384000, 928, 1312},
        {200000, 480, 688},
    };
    for (const auto& r : rates) {
        for (ULONG smaller = 0; smaller <= 1; smaller++) {
            for (ULONG i = 0; i <= BUFFER_SIZE_INDEX_MAX; i++) {
                settings.bufSize2 = i;
                settings.asioSmaller = smaller;
                BufferSizeRecord sizes{};
                ComputeBufferSizes(&settings, &sizes, r.rate);
                LONG d = (smaller ? r.smaller : r.normal) * ms[i];
                EXPECT_EQ(sizes.minSize, d) << r.rate << " " << smaller << " " << i;
                EXPECT_EQ(sizes.preferredSize, d);
                EXPECT_EQ(sizes.granularity, d);
                EXPECT_EQ(sizes.maxSize, d * (64 / ms[i])) << r.rate << " " << smaller << " " << i;
            }
        }
    }
    // The figures as the settings program shows them.
    BufferSizeRecord sizes{};
    settings.bufSize2 = 9;
    settings.asioSmaller = 0;
    ComputeBufferSizes(&settings, &sizes, 44100);
    EXPECT_EQ(sizes.minSize, 864);
    EXPECT_EQ(sizes.maxSize, 8640);
    settings.bufSize2 = 5;
    ComputeBufferSizes(&settings, &sizes, 384000);
    EXPECT_EQ(sizes.minSize, 2624);
    EXPECT_EQ(sizes.maxSize, 83968);
}

TEST_F(RateTables, LatenciesAndStartOffsets) {
    Config full(&settings, 44100, 0);
    EXPECT_EQ(GetInputLatency(&full), 178);
    EXPECT_EQ(GetOutputLatency(&full), 309);
    EXPECT_EQ(ComputeStartOffset(&full), 11);
    Config high(&settings, 44100, 1);
    EXPECT_EQ(ComputeStartOffset(&high), 64);
    UpdateRateTable(44100, 134);
    EXPECT_EQ(ComputeStartOffset(&high), 88);
    EXPECT_EQ(ComputeStartOffset(&full), 11);
    Config unknown(&settings, 22050, 0);
    EXPECT_EQ(ComputeStartOffset(&unknown), 8);
    EXPECT_EQ(GetInputLatency(&unknown), 0);
}

TEST_F(RateTables, PcmSampleTypeCodes) {
    const struct {
        WORD tag, channels, bits;
        ULONG code;
        WORD blockAlign;
    } cases[] = {
        {WAVE_FORMAT_PCM, 1, 8, 1, 1},   {WAVE_FORMAT_PCM, 1, 16, 2, 2},  {WAVE_FORMAT_PCM, 1, 24, 3, 3},
        {WAVE_FORMAT_PCM, 1, 32, 4, 4},  {WAVE_FORMAT_PCM, 2, 8, 5, 2},   {WAVE_FORMAT_PCM, 2, 16, 6, 4},
        {WAVE_FORMAT_PCM, 2, 24, 7, 6},  {WAVE_FORMAT_PCM, 2, 32, 8, 8},  {WAVE_FORMAT_PCM, 3, 24, 0, 1},
        {WAVE_FORMAT_PCM, 2, 20, 0, 1},  {WAVE_FORMAT_IEEE_FLOAT, 2, 32, 0, 1},
    };
    for (const auto& c : cases) {
        PcmFormat pcm{};
        SetDefaultPcmFormat(&pcm);
        pcm.format.wFormatTag = c.tag;
        pcm.format.nChannels = c.channels;
        pcm.format.wBitsPerSample = c.bits;
        pcm.sampleType = 99;
        UpdateSampleType(&pcm);
        EXPECT_EQ(pcm.sampleType, c.code) << c.tag << "/" << c.channels << "/" << c.bits;
        EXPECT_EQ(pcm.format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(pcm.format.nAvgBytesPerSec, 176400u) << "not recomputed";
    }
    PcmFormat pcm{};
    pcm.sampleType = 5;
    SetDefaultPcmFormat(&pcm);
    EXPECT_EQ(pcm.format.nSamplesPerSec, 44100u);
    EXPECT_EQ(pcm.format.nBlockAlign, 4);
    EXPECT_EQ(pcm.format.cbSize, 18);
    EXPECT_EQ(pcm.sampleType, 5u) << "the code is not touched";
}

TEST(PositionCorrection, ByTimeSinceTheLastAdvance) {
    zx::clock::ResetForTest();
    zx::clock::AdvanceMs(1000);
    const struct {
        ULONG stampMs, position, expected;
    } cases[] = {
        {1000, 0, 0},          // position 0 stays 0
        {1000, 10000, 10000 - 4 * 192},  // a fresh stamp: a whole transfer back
        {998, 10000, 10000 - 2 * 192},   // two milliseconds later: two left
        {990, 10000, 10000},   // older than one transfer: unchanged
        {1000, 500, 0},        // correction larger than the position
    };
    for (const auto& c : cases) {
        PositionTiming timing{c.stampMs, 192, 4};
        EXPECT_EQ(CorrectPositionByTime(&timing, c.position), c.expected) << c.stampMs << " " << c.position;
    }
    zx::clock::ResetForTest();
}

}  // namespace
