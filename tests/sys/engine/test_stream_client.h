// A stream client for the driver's tests and benchmarks: one slot node per
// device channel, registered on a unit's channel bus like the driver's own
// clients. Its render nodes play a known sequence; its capture nodes check
// what comes back against that sequence as it arrives, and may record it.
#pragma once

#include <cstdint>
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
inline int32_t SequenceSample(int channel, uint64_t index) {
    uint64_t x = (index * 2 + uint64_t(channel) + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    return SignExtend24(uint32_t(x >> 40) | 1);
}

class TestRenderNode final : public CChannelSlotNode {
public:
    enum class Mode { Sequence, Constant, Nothing };

    LONG RenderFirst(LONG* accumulator, ULONG frames) override {
        if (mode == Mode::Nothing) return 0;
        for (ULONG j = 0; j < frames; j++) accumulator[j] = Sample(j);
        position += frames;
        return 1;
    }
    void RenderMix(LONG* accumulator, ULONG frames) override {
        if (mode == Mode::Nothing) return;
        for (ULONG j = 0; j < frames; j++) accumulator[j] += Sample(j);
        position += frames;
    }

    int channel = 0;
    Mode mode = Mode::Sequence;
    int32_t constant = 0;
    uint64_t position = 0;  // frames rendered so far

private:
    int32_t Sample(ULONG j) const {
        return mode == Mode::Constant ? constant : SequenceSample(channel, position + j);
    }
};

class TestCaptureNode final : public CChannelSlotNode {
public:
    void Capture(const UCHAR* samples, ULONG frames, LONG bytesPerFrame) override {
        for (ULONG j = 0; j < frames; j++, samples += bytesPerFrame) {
            int32_t v = SignExtend24(uint32_t(samples[0]) | uint32_t(samples[1]) << 8 | uint32_t(samples[2]) << 16);
            if (record) recorded.push_back(v);
            Check(v);
        }
        captured += frames;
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

private:
    void Check(int32_t v) {
        if (!synced) {
            if (v == 0) {
                leadingZeros++;
                return;
            }
            synced = true;
        }
        if (v == SequenceSample(channel, expected)) {
            matched++;
        } else if (mismatches++ == 0) {
            firstMismatchAt = expected;
        }
        expected++;
    }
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
    // Capture nodes expect the sequence again from where playback stands.
    void ResyncCapture() {
        for (int c = 0; c < DEVICE_CHANNELS; c++) capture[c].Resync(render[c].position);
    }

    TestRenderNode render[DEVICE_CHANNELS];
    TestCaptureNode capture[DEVICE_CHANNELS];
    ClientRegistration registration;
};

}  // namespace zx::test
