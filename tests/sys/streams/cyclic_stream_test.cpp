// The cyclic stream through the control device, from a kernel-mode
// requestor of the machine: its ring and descriptor in system space, the
// play position written back into the descriptor, the ring played over and
// over with loop and once without, disable and clear; every cyclic request
// refused from user mode, also once a kernel caller has bound a ring; the
// set-format checks that keep the cycle from dividing by zero or reading
// past the ring.
#include <cstring>

#include "engine/engine_streaming.h"
#include "public/stream_records.h"
#include "streams/stream_fixture.h"
#include "zx/kernel_requestor.h"

namespace zx::test {
namespace {

class CyclicStream : public EngineStreaming {
protected:
    // A unit with 1-ms transfers, looped back, with a test client that
    // records both input channels and plays nothing.
    int PlugRecordedUnit(TestStreamClient** recorder) {
        StreamSetup setup;
        setup.bufSize2 = 0;
        int unit = PlugUnit(setup);
        TestStreamClient& client = AttachClient(unit);
        for (int c = 0; c < DEVICE_CHANNELS; c++) {
            client.render[c].mode = TestRenderNode::Mode::Nothing;
            client.capture[c].record = true;
        }
        // Paired, so that a stereo ring plays through the bus's one pass.
        client.PairChannels();
        *recorder = &client;
        return unit;
    }
    CCyclicStream& Cyclic(int unit) { return Device(unit).streams.cyclic; }

    static NTSTATUS Control(zx::machine::KernelRequestor& k, ULONG code) {
        StreamControlRecord r{};
        return k.Send(code, &r, sizeof r);
    }
    static NTSTATUS SetFormat(zx::machine::KernelRequestor& k, const PcmFormat& pcm) {
        StreamFormatRecord r{};
        r.format = pcm;
        return k.Send(IOCTL_CYCLIC_STREAM_SET_FORMAT, &r, sizeof r);
    }
    static NTSTATUS Run(zx::machine::KernelRequestor& k, ULONG loop) {
        CyclicRunRecord r{};
        r.loop = loop;
        return k.Send(IOCTL_CYCLIC_STREAM_RUN, &r, sizeof r);
    }
    static NTSTATUS Start(zx::machine::KernelRequestor& k, CyclicBufferDescriptor* d, ULONG* result = nullptr) {
        CyclicStartRecord r{};
        r.descriptorAddress = reinterpret_cast<ULONGLONG>(d);
        NTSTATUS status = k.Send(IOCTL_CYCLIC_STREAM_START, &r, sizeof r);
        if (result) *result = r.control.result;
        return status;
    }
    static ULONG& Word128(CyclicBufferDescriptor* d) {
        return *reinterpret_cast<ULONG*>(reinterpret_cast<UCHAR*>(d) + CYCLIC_FORMAT_WORD_OFFSET);
    }
    static ULONG PlayOffset(CCyclicStream& s) {
        CSpinLockGuard guard(&s.bus->lock);
        guard.Acquire();
        return s.descriptor ? s.descriptor->playOffset : 0;
    }
    static uint64_t Advanced(TestStreamClient& c) {
        CSpinLockGuard guard(const_cast<PKSPIN_LOCK>(&c.capture[0].bus->lock));
        guard.Acquire();
        return c.capture[0].advanced;
    }
};

// 16-bit stereo ring sample f of channel c: distinct and never 0.
int16_t RingSample(int channel, ULONG f) { return int16_t((f * 2 + channel + 1) * 97); }

void FillRing(UCHAR* ring, ULONG frames) {
    for (ULONG f = 0; f < frames; f++)
        for (int c = 0; c < 2; c++) {
            int16_t v = RingSample(c, f);
            memcpy(ring + f * 4 + c * 2, &v, 2);
        }
}

// The frame index of the ring at which the recording, from its first
// sound on, repeats the ring; -1 when it does not for `frames` frames (or
// `once`: plays it one time from frame 0, then silence).
LONG RingPlayedBack(const TestStreamClient& client, ULONG ringFrames, size_t frames, bool once) {
    const auto& r0 = client.capture[0].recorded;
    const auto& r1 = client.capture[1].recorded;
    size_t first = 0;
    while (first < r0.size() && r0[first] == 0) first++;
    if (first + frames > r0.size()) return -1;
    LONG start = -1;
    for (ULONG f = 0; f < ringFrames; f++)
        if (r0[first] == RingSample(0, f) * 256) start = LONG(f);
    if (start < 0) return -1;
    for (size_t j = 0; j < frames; j++) {
        bool silent = once && start + j >= ringFrames;
        ULONG f = ULONG((start + j) % ringFrames);
        int32_t e0 = silent ? 0 : RingSample(0, f) * 256, e1 = silent ? 0 : RingSample(1, f) * 256;
        if (r0[first + j] != e0 || r1[first + j] != e1) return -1;
    }
    return start;
}

TEST_F(CyclicStream, KernelCallerPlaysTheRingWithAndWithoutLoopAndReadsThePosition) {
    TestStreamClient* recorder = nullptr;
    int unit = PlugRecordedUnit(&recorder);
    zx::machine::KernelRequestor k;
    ASSERT_EQ(k.Open(W(ControlDeviceName(1))), STATUS_SUCCESS);
    auto* d = static_cast<CyclicBufferDescriptor*>(k.Allocate(sizeof(CyclicBufferDescriptor)));
    const ULONG ringBytes = 1024, ringFrames = 256;
    auto* ring = static_cast<UCHAR*>(k.Allocate(ringBytes));
    FillRing(ring, ringFrames);
    Word128(d) = 0xABCD;
    d->ringAddress = 0x1234;
    d->reserved64 = 99;

    ULONG result = 7;
    ASSERT_EQ(Start(k, d, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(d->ringFormat.format.nChannels, 2);
    EXPECT_EQ(d->ringFormat.format.nSamplesPerSec, 44100u);
    EXPECT_EQ(d->ringFormat.format.nBlockAlign, 4);
    EXPECT_EQ(d->suggestedBytes, 2649u);
    EXPECT_EQ(d->ringAddress, 0u);
    EXPECT_EQ(d->ringBytes, 4u);
    EXPECT_EQ(d->ringFrames, 1u);
    EXPECT_EQ(d->playOffset, 0u);
    EXPECT_EQ(d->ringRunning, 0u);
    EXPECT_EQ(d->reserved64, 0u);
    EXPECT_EQ(Word128(d), 0u);
    EXPECT_EQ(Start(k, d, &result), STATUS_NOT_IMPLEMENTED) << "already on the bus";

    EXPECT_EQ(Run(k, 1), STATUS_NOT_IMPLEMENTED) << "no ring yet";
    zx::clock::AdvanceMs(20);
    EXPECT_EQ(RingPlayedBack(*recorder, ringFrames, 1, false), -1) << "nothing plays";

    d->ringAddress = reinterpret_cast<ULONGLONG>(ring);
    d->ringBytes = ringBytes;
    d->playOffset = 6;  // rounded down to a whole frame by the set-format
    ASSERT_EQ(SetFormat(k, Pcm(2, 2)), STATUS_SUCCESS);
    EXPECT_TRUE(Engine(unit).bus.ListsArePairs(0)) << "a stereo ring plays in one pass";
    EXPECT_EQ(d->ringFrames, ringFrames);
    EXPECT_EQ(d->playOffset % 4, 0u);
    ASSERT_EQ(Run(k, 1), STATUS_SUCCESS);
    EXPECT_EQ(d->ringRunning, 1u);
    EXPECT_EQ(d->loop, 1u);
    ULONG offset = PlayOffset(Cyclic(unit));
    uint64_t advanced = Advanced(*recorder);
    for (int ms = 0; ms < 60; ms++) {
        zx::clock::AdvanceMs(1);
        ULONG now = PlayOffset(Cyclic(unit));
        uint64_t moved = Advanced(*recorder) - advanced;
        EXPECT_EQ(now, ULONG((offset + moved * 4) % ringBytes)) << "the play position after " << moved << " frames";
    }
    EXPECT_GE(RingPlayedBack(*recorder, ringFrames, 2000, false), 0) << "the ring, over and over";

    // Disabled: silent, the position back at 0 and moving on from there.
    Word128(d) = 5;
    ASSERT_EQ(Control(k, IOCTL_CYCLIC_STREAM_DISABLE), STATUS_SUCCESS);
    EXPECT_EQ(d->ringRunning, 0u);
    EXPECT_EQ(Word128(d), 0u);
    EXPECT_LT(d->playOffset, ringBytes);
    zx::clock::AdvanceMs(30);
    recorder->capture[0].recorded.clear();
    recorder->capture[1].recorded.clear();
    zx::clock::AdvanceMs(20);
    for (int32_t v : recorder->capture[0].recorded) ASSERT_EQ(v, 0);
    EXPECT_NE(PlayOffset(Cyclic(unit)), 0u) << "still on the bus, the position advances";
    Word128(d) = 6;
    ASSERT_EQ(Control(k, IOCTL_CYCLIC_STREAM_CLEAR_WORD), STATUS_SUCCESS);
    EXPECT_EQ(Word128(d), 0u);

    // Without loop: the ring once from its first frame, then silence.
    ASSERT_EQ(Run(k, 0), STATUS_SUCCESS);
    zx::clock::AdvanceMs(40);
    EXPECT_EQ(RingPlayedBack(*recorder, ringFrames, 600, true), 0) << "once, from frame 0";

    ASSERT_EQ(Control(k, IOCTL_CYCLIC_STREAM_STOP), STATUS_SUCCESS);
    EXPECT_EQ(d->ringRunning, 0u);
    EXPECT_EQ(Cyclic(unit).descriptor, nullptr);
    EXPECT_FALSE(Cyclic(unit).OnBus());
    EXPECT_EQ(SetFormat(k, Pcm(2, 2)), STATUS_INVALID_PARAMETER) << "no descriptor bound";
    k.Close();
}

// A mono ring format plays the same samples on both device channels.
TEST_F(CyclicStream, MonoRingPlaysOnBothChannels) {
    TestStreamClient* recorder = nullptr;
    int unit = PlugRecordedUnit(&recorder);
    zx::machine::KernelRequestor k;
    ASSERT_EQ(k.Open(W(ControlDeviceName(1))), STATUS_SUCCESS);
    auto* d = static_cast<CyclicBufferDescriptor*>(k.Allocate(sizeof(CyclicBufferDescriptor)));
    auto* ring = static_cast<int16_t*>(k.Allocate(512));
    for (int i = 0; i < 256; i++) ring[i] = int16_t(300 + i);
    ASSERT_EQ(Start(k, d), STATUS_SUCCESS);
    d->ringAddress = reinterpret_cast<ULONGLONG>(ring);
    d->ringBytes = 512;
    ASSERT_EQ(SetFormat(k, Pcm(1, 2)), STATUS_SUCCESS);
    EXPECT_FALSE(Engine(unit).bus.ListsArePairs(0)) << "a mono ring plays channel by channel";
    EXPECT_EQ(d->ringFrames, 256u);
    ASSERT_EQ(Run(k, 1), STATUS_SUCCESS);
    zx::clock::AdvanceMs(40);
    const auto& r0 = recorder->capture[0].recorded;
    const auto& r1 = recorder->capture[1].recorded;
    size_t heard = 0;
    for (size_t j = 0; j < r0.size(); j++) {
        EXPECT_EQ(r0[j], r1[j]) << "frame " << j;
        if (r0[j] != 0) heard++;
    }
    EXPECT_GT(heard, 1000u);
    ASSERT_EQ(Control(k, IOCTL_CYCLIC_STREAM_STOP), STATUS_SUCCESS);
}

// Set-format refuses what would divide by zero or read past the ring; the
// requests that need a bound descriptor refuse without one.
TEST_F(CyclicStream, SetFormatAndUnboundRequestsAreRefusedWithNoEffect) {
    int unit = PlugUnit({});
    zx::machine::KernelRequestor k;
    ASSERT_EQ(k.Open(W(ControlDeviceName(1))), STATUS_SUCCESS);
    for (ULONG code : {IOCTL_CYCLIC_STREAM_SET_FORMAT, IOCTL_CYCLIC_STREAM_SET_FORMAT_ALT}) {
        StreamFormatRecord r{};
        r.format = Pcm(2, 2);
        EXPECT_EQ(k.Send(code, &r, sizeof r), STATUS_INVALID_PARAMETER) << std::hex << code;
    }
    EXPECT_EQ(Run(k, 1), STATUS_INVALID_PARAMETER);
    for (ULONG code : {IOCTL_CYCLIC_STREAM_DISABLE, IOCTL_CYCLIC_STREAM_DISABLE_ALT, IOCTL_CYCLIC_STREAM_CLEAR_WORD})
        EXPECT_EQ(Control(k, code), STATUS_INVALID_PARAMETER) << std::hex << code;
    EXPECT_EQ(Start(k, nullptr), STATUS_INVALID_PARAMETER) << "no descriptor";
    StreamControlRecord shortRecord{};
    EXPECT_EQ(k.Send(IOCTL_CYCLIC_STREAM_START, &shortRecord, sizeof shortRecord), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(k, 0x222100), STATUS_NOT_IMPLEMENTED);

    auto* d = static_cast<CyclicBufferDescriptor*>(k.Allocate(sizeof(CyclicBufferDescriptor)));
    auto* ring = static_cast<UCHAR*>(k.Allocate(1024));
    ASSERT_EQ(Start(k, d), STATUS_SUCCESS);
    d->ringAddress = reinterpret_cast<ULONGLONG>(ring);
    struct Case {
        WORD channels;
        WORD blockAlign;
        ULONG ringBytes;
        const char* name;
    } cases[] = {
        {2, 0, 1024, "block alignment 0"},
        {0, 4, 1024, "no channel"},
        {2, 4, 0, "a ring of no length"},
        {2, 4, 1022, "a part frame at the ring's end"},
    };
    for (const auto& c : cases) {
        PcmFormat pcm = Pcm(2, 2);
        pcm.format.nChannels = c.channels;
        pcm.format.nBlockAlign = c.blockAlign;
        d->ringBytes = c.ringBytes;
        EXPECT_EQ(SetFormat(k, pcm), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(d->ringFrames, 1u) << c.name << ": nothing changed";
    }
    d->ringBytes = 1024;
    ASSERT_EQ(SetFormat(k, Pcm(2, 2, 48000)), STATUS_SUCCESS);
    EXPECT_EQ(d->suggestedBytes, 2883u);
    // A ring length the owner clears afterwards keeps the position at 0.
    ASSERT_EQ(Run(k, 1), STATUS_SUCCESS);
    d->ringBytes = 0;
    zx::clock::AdvanceMs(10);
    EXPECT_EQ(PlayOffset(Cyclic(unit)), 0u);
    d->ringBytes = 1024;
    ASSERT_EQ(Control(k, IOCTL_CYCLIC_STREAM_STOP), STATUS_SUCCESS);
}

// From user mode every cyclic request is refused: before any ring is bound,
// and once a kernel caller has bound one, whose ring then plays on as it
// was.
TEST_F(CyclicStream, EveryCyclicRequestIsRefusedFromUserMode) {
    int unit = PlugUnit({});
    HANDLE user = nullptr;
    ASSERT_EQ(OpenControl(1, &user), STATUS_SUCCESS);
    auto sendAll = [&](ULONGLONG descriptorAddress, const char* when) {
        CyclicStartRecord start{};
        start.descriptorAddress = descriptorAddress;
        EXPECT_EQ(machine.DeviceControl(user, IOCTL_CYCLIC_STREAM_START, &start, sizeof start, &start, sizeof start),
                  STATUS_INVALID_PARAMETER) << when;
        StreamFormatRecord format{};
        format.format = Pcm(2, 2);
        for (ULONG code : {IOCTL_CYCLIC_STREAM_SET_FORMAT, IOCTL_CYCLIC_STREAM_SET_FORMAT_ALT})
            EXPECT_EQ(machine.DeviceControl(user, code, &format, sizeof format, &format, sizeof format),
                      STATUS_INVALID_PARAMETER) << when << std::hex << " " << code;
        CyclicRunRecord run{};
        run.loop = 1;
        EXPECT_EQ(machine.DeviceControl(user, IOCTL_CYCLIC_STREAM_RUN, &run, sizeof run, &run, sizeof run),
                  STATUS_INVALID_PARAMETER) << when;
        for (ULONG code : {IOCTL_CYCLIC_STREAM_STOP, IOCTL_CYCLIC_STREAM_DISABLE, IOCTL_CYCLIC_STREAM_DISABLE_ALT,
                           IOCTL_CYCLIC_STREAM_CLEAR_WORD}) {
            StreamControlRecord r{};
            EXPECT_EQ(machine.DeviceControl(user, code, &r, sizeof r, &r, sizeof r), STATUS_INVALID_PARAMETER)
                << when << std::hex << " " << code;
        }
    };
    CyclicBufferDescriptor fake{};
    sendAll(reinterpret_cast<ULONGLONG>(&fake), "nothing bound");
    EXPECT_EQ(Cyclic(unit).descriptor, nullptr);
    EXPECT_FALSE(Cyclic(unit).OnBus());

    zx::machine::KernelRequestor k;
    ASSERT_EQ(k.Open(W(ControlDeviceName(1))), STATUS_SUCCESS);
    auto* d = static_cast<CyclicBufferDescriptor*>(k.Allocate(sizeof(CyclicBufferDescriptor)));
    auto* ring = static_cast<UCHAR*>(k.Allocate(1024));
    ASSERT_EQ(Start(k, d), STATUS_SUCCESS);
    d->ringAddress = reinterpret_cast<ULONGLONG>(ring);
    d->ringBytes = 1024;
    ASSERT_EQ(SetFormat(k, Pcm(2, 2)), STATUS_SUCCESS);
    ASSERT_EQ(Run(k, 1), STATUS_SUCCESS);
    Word128(d) = 9;
    sendAll(reinterpret_cast<ULONGLONG>(&fake), "a kernel caller's ring bound");
    EXPECT_EQ(Cyclic(unit).descriptor, d);
    EXPECT_TRUE(Cyclic(unit).OnBus());
    EXPECT_EQ(d->ringRunning, 1u);
    EXPECT_EQ(d->ringFormat.format.nBlockAlign, 4);
    EXPECT_EQ(Word128(d), 9u);
    EXPECT_EQ(Cyclic(unit).running.Get(), 1u);
    ASSERT_EQ(Control(k, IOCTL_CYCLIC_STREAM_STOP), STATUS_SUCCESS);
    k.Close();
    EXPECT_EQ(machine.Close(user), STATUS_SUCCESS);
}

}  // namespace
}  // namespace zx::test
