// A stream client for the driver's tests and benchmarks: one slot node per
// device channel, registered on a unit's channel bus like the driver's own
// clients. Its render nodes play a known sequence; its capture nodes check
// what comes back against that sequence as it arrives, and may record it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/channel_bus.h"

namespace zx::test {

inline int32_t SignExtend24(uint32_t bits) {
    bits &= 0xFFFFFF;
    return bits & 0x800000 ? int32_t(bits) - 0x1000000 : int32_t(bits);
}

// Sample `index` of the played sequence on a channel: spread over the whole
// 24-bit range, both extremes included, and never 0, so that silence on the
// way back can be told from audio.
constexpr uint64_t kSequenceStep = 0x9E3779B97F4A7C15ull;

// The sample from its seed; a channel's seeds go up by 2 x kSequenceStep
// from one index to the next, so that runs take one addition a sample.
inline int32_t SequenceFromSeed(uint64_t x) {
    x ^= x >> 31;
    return SignExtend24(uint32_t(x >> 40) | 1);
}
inline uint64_t SequenceSeed(int channel, uint64_t index) {
    return (index * 2 + uint64_t(channel) + 1) * kSequenceStep;
}
inline int32_t SequenceSample(int channel, uint64_t index) { return SequenceFromSeed(SequenceSeed(channel, index)); }

class TestRenderNode final : public CChannelSlotNode {
public:
    enum class Mode { Sequence, Constant, Nothing };

    LONG RenderFirst(LONG* accumulator, ULONG frames) override {
        if (mode == Mode::Nothing) return 0;
        Render<false>(accumulator, frames);
        return 1;
    }
    void RenderMix(LONG* accumulator, ULONG frames) override {
        if (mode == Mode::Nothing) return;
        Render<true>(accumulator, frames);
    }

    int channel = 0;
    Mode mode = Mode::Sequence;
    int32_t constant = 0;
    uint64_t position = 0;  // frames rendered so far

private:
    // The whole run in one loop per mode.
    template <bool Add>
    void Render(LONG* accumulator, ULONG frames) {
        if (mode == Mode::Constant) {
            for (ULONG j = 0; j < frames; j++) accumulator[j] = (Add ? accumulator[j] : 0) + constant;
        } else {
            uint64_t seed = SequenceSeed(channel, position);
            for (ULONG j = 0; j < frames; j++, seed += 2 * kSequenceStep)
                accumulator[j] = (Add ? accumulator[j] : 0) + SequenceFromSeed(seed);
        }
        position += frames;
    }
};

class TestCaptureNode final : public CChannelSlotNode {
public:
    void Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) override {
        auto at = [&](ULONG j) {
            const UCHAR* p = samples + SIZE_T(j) * bytesPerFrame;
            return SignExtend24(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
        };
        if (record)
            for (ULONG j = 0; j < frames; j++) recorded.push_back(at(j));
        captured += frames;
        calls++;
        // Silence until the sequence starts, then the run checked as a whole:
        // a count of differences, and the first one's place only when there
        // is one to report.
        ULONG j = 0;
        for (; !synced && j < frames; j++) {
            if (at(j) != 0) {
                synced = true;
                break;
            }
            leadingZeros++;
        }
        // The 24 bits as they are against the sequence's: no sign extension
        // needed to tell them apart.
        // Each sample is read with one 4-byte load (the fourth byte belongs
        // to the next sample in the frame, and is masked off), except the
        // last, whose fourth byte may lie past the samples.
        uint64_t differ = 0;
        uint64_t seed = SequenceSeed(channel, expected);
        const UCHAR* p = samples + SIZE_T(j) * bytesPerFrame;
        // (The expected bits are written out in each loop, not called, so
        // that an unoptimised build checks as fast as it can.)
        ULONG k = j;
        if (bytesPerFrame >= 4)
            for (; k + 1 < frames; k++, seed += 2 * kSequenceStep, p += bytesPerFrame) {
                uint32_t got;
                memcpy(&got, p, sizeof got);
                differ += ((got ^ (uint32_t((seed ^ (seed >> 31)) >> 40) | 1)) & 0xFFFFFF) != 0;
            }
        for (; k < frames; k++, seed += 2 * kSequenceStep, p += bytesPerFrame) {
            uint32_t got = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            differ += ((got ^ (uint32_t((seed ^ (seed >> 31)) >> 40) | 1)) & 0xFFFFFF) != 0;
        }
        if (differ && mismatches == 0)
            for (ULONG k = j; k < frames; k++)
                if (at(k) != SequenceSample(channel, expected + (k - j))) {
                    firstMismatchAt = expected + (k - j);
                    break;
                }
        matched += (frames - j) - differ;
        mismatches += differ;
        expected += frames - j;
    }
    void BeginCycle() override {
        if (cycles++ == 0 && bus) firstStamp = bus->cycleStamp;
    }
    void Advance(ULONG frames) override { advanced += frames; }

    // What follows is silence, then the sequence from render index `index`
    // on (the loop was emptied, as at every start of the streams).
    void Resync(uint64_t index) {
        synced = false;
        expected = index;
        leadingZeros = 0;
    }

    int channel = 0;
    const CChannelBus* bus = nullptr;
    bool record = false;
    std::vector<int32_t> recorded;
    uint64_t captured = 0;
    uint64_t calls = 0;  // Capture calls
    uint64_t advanced = 0;
    uint64_t cycles = 0;
    ULONG firstStamp = 0;
    // The check against the sequence.
    bool synced = false;
    uint64_t expected = 0;
    uint64_t leadingZeros = 0;
    uint64_t matched = 0;
    uint64_t mismatches = 0;
    uint64_t firstMismatchAt = 0;  // render index
};

class TestStreamClient {
public:
    TestStreamClient() {
        ClearClientRegistration(&registration);
        for (int c = 0; c < DEVICE_CHANNELS; c++) {
            render[c].channel = c;
            capture[c].channel = c;
            registration.slot[c] = &render[c];
            registration.slot[BUS_CAPTURE_LIST_BASE + c] = &capture[c];
        }
    }
    TestStreamClient(const TestStreamClient&) = delete;
    TestStreamClient& operator=(const TestStreamClient&) = delete;

    ULONG Attach(CChannelBus& bus) {
        for (auto& node : capture) node.bus = &bus;
        return bus.AttachShared(&registration);
    }
    void Detach(CChannelBus& bus) { bus.DetachShared(&registration); }
    // Pairs the client's channels, so that the bus takes the one-pass path
    // when every other client on it pairs too; the nodes' pair operations
    // are the base ones, which make the per-channel calls.
    void PairChannels() {
        render[0].partner = &render[1];
        capture[0].partner = &capture[1];
    }
    // Capture nodes expect the sequence again from where playback stands.
    void ResyncCapture() {
        for (int c = 0; c < DEVICE_CHANNELS; c++) capture[c].Resync(render[c].position);
    }

    TestRenderNode render[DEVICE_CHANNELS];
    TestCaptureNode capture[DEVICE_CHANNELS];
    ClientRegistration registration;
};

}  // namespace zx::test
