// The isochronous stream engine on the simulated machine: transfer sizes,
// loopback through the instrument at every rate, speed and buffer size, the
// alignment of the two streams, substitute capture packets, transfer errors
// with the watchdog's restart, stops with transfers in flight, and sleep.
#include <chrono>
#include <string>
#include <thread>

#include "driver/unit_lifecycle.h"
#include "engine/engine_streaming.h"
#include "eventually.h"
#include "zx/clock.h"
#include "zx/io.h"

namespace zx::test {
namespace {

using zx::hardware::Instrument;
using zx::usb::WireRecord;


TEST(IsoEngineSizes, TransfersPacketsAndAccumulators) {
    zx::registry::ResetForTest();
    zx::machine::Machine machine;
    ASSERT_EQ(machine.LoadDriver(L"kxwm7394", DriverEntry), STATUS_SUCCESS);
    int unit = machine.PlugUnit();
    CUsbAudioDevice& device = AdapterExtensionOf(machine.AdapterDevice(unit))->instance->device;
    CAudioEngine& engine = device.engine;
    const struct {
        ULONG rate, highSpeed, bufSize2;
        ULONG packetBytes, packets, nominal;
        LONG step, base, denominator;
    } cases[] = {
        {44100, 0, 0, 312, 1, 44, 100, 44, 1000},   {44100, 1, 0, 42, 8, 5, 4056, 5, 8000},
        {44100, 0, 9, 312, 6, 44, 100, 44, 1000},   {96000, 0, 5, 630, 2, 96, 0, 96, 1000},
        {192000, 0, 9, 1266, 6, 192, 0, 192, 1000}, {192000, 1, 9, 162, 48, 24, 7808, 23, 8000},
    };
    for (const auto& c : cases) {
        device.config.sampleRate = c.rate;
        device.config.highSpeed = c.highSpeed;
        SettingsStore()->current.bufSize2 = c.bufSize2;
        ASSERT_EQ(engine.AllocateIsoTransfers(), 1u) << c.rate;
        engine.SetNominalFrames();
        engine.InitCaptureAccumulator();
        EXPECT_EQ(engine.inPipe.packetBytes, c.packetBytes) << c.rate << " " << c.highSpeed;
        EXPECT_EQ(engine.inPipe.pool.transfers[9].request.packetCount, c.packets) << c.rate;
        EXPECT_EQ(engine.outPipe.pool.transfers[15].request.packetCount, c.packets) << c.rate;
        EXPECT_EQ(engine.nominalFrames, c.nominal) << c.rate;
        EXPECT_EQ(engine.captureAccumulator.step, c.step) << c.rate << " " << c.highSpeed;
        EXPECT_EQ(engine.captureAccumulator.base, c.base) << c.rate << " " << c.highSpeed;
        EXPECT_EQ(engine.captureAccumulator.denominator, c.denominator) << c.rate;
        // A substitute packet never needs more than base + 1 frames.
        ULONG most = 0;
        for (int i = 0; i < 2000; i++) most = std::max(most, engine.NextCaptureFrames());
        EXPECT_EQ(most, ULONG(c.base) + (c.step ? 1 : 0)) << c.rate;
        engine.FreeIsoTransfers();
    }
    machine.UnloadDriver();
}

struct LoopCase {
    ULONG rate;
    bool highSpeed;
    ULONG bufSize2;
};

std::string LoopCaseName(const testing::TestParamInfo<LoopCase>& info) {
    return std::to_string(info.param.rate) + (info.param.highSpeed ? "_High_" : "_Full_") + "Buf" +
           std::to_string(info.param.bufSize2);
}

class EngineLoopback : public EngineStreaming, public testing::WithParamInterface<LoopCase> {};

// The played sequence comes back bit-exact after the loop delay, and every
// IN transfer is answered by an OUT transfer of its frame count.
TEST_P(EngineLoopback, SequenceComesBackBitExact) {
    const LoopCase& p = GetParam();
    StreamSetup setup;
    setup.rate = p.rate;
    setup.highSpeed = p.highSpeed;
    setup.bufSize2 = p.bufSize2;
    int unit = PlugUnit(setup);
    TestStreamClient& client = AttachClient(unit);
    const uint64_t ms = 120000;  // two minutes of machine time
    zx::clock::AdvanceMs(1000);
    machine.UsbPort(unit).ClearWire();
    zx::clock::AdvanceMs(1000);
    EXPECT_GT(ExpectOutAnswersIn(unit, machine.UsbPort(unit).Wire()), 800u / MsPerTransfer[p.bufSize2]);
    zx::clock::AdvanceMs(ms - 2000);
    EXPECT_EQ(Engine(unit).alignState, AlignStateAligned);
    ExpectLoopedBack(client, (ms - 100) * p.rate / 1000, setup.loopDelay);
    EXPECT_EQ(client.render[0].position, client.capture[0].advanced) << "playback moves with capture";
}

std::vector<LoopCase> AllLoopCases() {
    std::vector<LoopCase> cases;
    for (ULONG rate : {44100u, 192000u})
        for (bool high : {false, true})
            for (ULONG b = 0; b <= BUFFER_SIZE_INDEX_MAX; b++) cases.push_back({rate, high, b});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RatesSpeedsAndBufferSizes, EngineLoopback, testing::ValuesIn(AllLoopCases()),
                         LoopCaseName);


// Frame of the first isochronous packet on an endpoint.
uint32_t FirstFrame(const std::vector<WireRecord>& wire, uint8_t endpoint) {
    for (const auto& w : wire)
        if (w.kind == WireRecord::Kind::Isochronous && w.endpointAddress == endpoint) return w.frame;
    ADD_FAILURE() << "no packet on endpoint " << int(endpoint);
    return 0;
}

// The OUT packets before the first that carries audio (any non-zero byte):
// primed, answering and align transfers of silence.
std::vector<WireRecord> SilentOutPackets(const std::vector<WireRecord>& wire, const WireRecord** firstAudio) {
    std::vector<WireRecord> silent;
    *firstAudio = nullptr;
    for (const auto& w : wire) {
        if (w.kind != WireRecord::Kind::Isochronous || w.endpointAddress != Instrument::kPlaybackEndpoint) continue;
        bool audio = false;
        for (uint8_t b : w.data) audio = audio || b != 0;
        if (audio) {
            *firstAudio = &w;
            break;
        }
        silent.push_back(w);
    }
    return silent;
}

uint32_t FramesOf(const WireRecord& w) { return uint32_t(w.length / Instrument::kBytesPerFrame); }

using EngineAlignment = EngineStreaming;

// OUT starting three frames after IN with one-millisecond transfers: the
// three IN completions after the OUT start is known send nothing (d = 3 and 2
// move the OUT start back, d = 1 = m ends the alignment without an align
// transfer); then every IN transfer is answered.
TEST_F(EngineAlignment, OutThreeFramesAfterInLeavesOutThreeTransfers) {
    StreamSetup setup;
    setup.bufSize2 = 0;
    // The IN transfers left unanswered take up to 3 ms of frames (133) out of
    // the loop: with a shorter loop delay the loop runs dry after the audio
    // has begun at some phases of the unit's 44/45-frame pattern.
    setup.loopDelay = 200;
    int unit = PlugUnit(setup);
    machine.UsbPort(unit).SetAsapLead(Instrument::kPlaybackEndpoint, 5);
    machine.UsbPort(unit).LogIsochronousPayloads(true);  // the silent packets are told by their bytes
    TestStreamClient& client = AttachClient(unit);
    zx::clock::AdvanceMs(200);
    auto wire = machine.UsbPort(unit).Wire();
    CAudioEngine& engine = Engine(unit);
    uint32_t in0 = FirstFrame(wire, Instrument::kCaptureEndpoint);
    ASSERT_EQ(FirstFrame(wire, Instrument::kPlaybackEndpoint) - in0, 3u);
    EXPECT_EQ(engine.inStartFrame, in0);
    EXPECT_EQ(engine.alignState, AlignStateAligned);
    EXPECT_EQ(engine.outStartFrame - engine.inStartFrame, 1u);
    // IN transfers from in0 up to the first cycle were either answered with
    // silence (before any OUT completed) or left unanswered; three were.
    uint32_t uncycled = client.capture[0].firstStamp - in0;
    const WireRecord* firstAudio = nullptr;
    auto silent = SilentOutPackets(wire, &firstAudio);
    ASSERT_NE(firstAudio, nullptr);
    EXPECT_EQ(silent.size(), size_t(PrimeTransferCount[0]) + uncycled - 3);
    zx::clock::AdvanceMs(800);
    // The IN stream ran three frames ahead of playback and the undelivered
    // transfers took part of the loop's delay: fewer silent frames lead.
    ExpectLoopedBack(client, 40000, 0);
    machine.UsbPort(unit).ClearWire();
    zx::clock::AdvanceMs(500);
    ExpectOutAnswersIn(unit, machine.UsbPort(unit).Wire());
}

// OUT two frames after IN with three-millisecond transfers at high speed: one
// align transfer of 8 packets carrying n x 8 / 24 frames of silence, after
// which OUT transfers start on IN transfer boundaries.
TEST_F(EngineAlignment, HighSpeedTwoFramesBehindTakesOneAlignTransfer) {
    StreamSetup setup;
    setup.highSpeed = true;
    setup.bufSize2 = 6;
    ASSERT_EQ(MsPerTransfer[6], 3);
    int unit = PlugUnit(setup);
    machine.UsbPort(unit).SetAsapLead(Instrument::kPlaybackEndpoint, 4);
    machine.UsbPort(unit).LogIsochronousPayloads(true);  // the silent packets are told by their bytes
    TestStreamClient& client = AttachClient(unit);
    zx::clock::AdvanceMs(200);
    auto wire = machine.UsbPort(unit).Wire();
    CAudioEngine& engine = Engine(unit);
    uint32_t in0 = FirstFrame(wire, Instrument::kCaptureEndpoint);
    ASSERT_EQ(FirstFrame(wire, Instrument::kPlaybackEndpoint) - in0, 2u);
    EXPECT_EQ(engine.alignState, AlignStateAligned);
    EXPECT_EQ(engine.outStartFrame - engine.inStartFrame, 2u) << "d <= m: the OUT start is not moved";

    const WireRecord* firstAudio = nullptr;
    auto silent = SilentOutPackets(wire, &firstAudio);
    ASSERT_NE(firstAudio, nullptr);
    ASSERT_GE(silent.size(), 8u + 24u);
    EXPECT_EQ((silent.size() - 8) % 24, 0u) << "whole transfers of 24 packets, then one of 8";
    // The IN transfer that ended the alignment is the one before the first
    // cycle; its frames decide the align transfer's.
    uint32_t stamp = client.capture[0].firstStamp;
    uint32_t n = 0;
    for (const auto& w : wire)
        if (w.kind == WireRecord::Kind::Isochronous && w.endpointAddress == Instrument::kCaptureEndpoint &&
            w.frame >= stamp - 3 && w.frame < stamp)
            n += FramesOf(w);
    uint32_t alignFrames = 0;
    for (size_t i = silent.size() - 8; i < silent.size(); i++) alignFrames += FramesOf(silent[i]);
    EXPECT_EQ(alignFrames, n * 8 / 24);
    EXPECT_EQ((firstAudio->frame - in0) % 3, 0u) << "audio starts on an IN transfer boundary";
    EXPECT_EQ(firstAudio->microframe, 0u);
    zx::clock::AdvanceMs(800);
    ExpectLoopedBack(client, 40000, setup.loopDelay);
    machine.UsbPort(unit).ClearWire();
    zx::clock::AdvanceMs(500);
    ExpectOutAnswersIn(unit, machine.UsbPort(unit).Wire());
}

// OUT starting before IN: the difference, negative as a signed number, means
// there is nothing to leave out; the first IN transfer is delivered and
// answered, and audio flows.
TEST_F(EngineAlignment, OutBeforeInIsAlignedAtOnce) {
    StreamSetup setup;
    setup.bufSize2 = 0;
    int unit = PlugUnit(setup);
    machine.UsbPort(unit).SetAsapLead(Instrument::kCaptureEndpoint, 5);
    TestStreamClient& client = AttachClient(unit);
    zx::clock::AdvanceMs(100);
    auto wire = machine.UsbPort(unit).Wire();
    CAudioEngine& engine = Engine(unit);
    uint32_t in0 = FirstFrame(wire, Instrument::kCaptureEndpoint);
    ASSERT_EQ(in0 - FirstFrame(wire, Instrument::kPlaybackEndpoint), 3u);
    EXPECT_EQ(engine.alignState, AlignStateAligned);
    EXPECT_EQ(client.capture[0].firstStamp, in0) << "the first IN transfer is a cycle";
    zx::clock::AdvanceMs(1900);
    ExpectLoopedBack(client, 1900 * 44, setup.loopDelay);
    machine.UsbPort(unit).ClearWire();
    zx::clock::AdvanceMs(500);
    ExpectOutAnswersIn(unit, machine.UsbPort(unit).Wire());
}

// A short IN packet (fewer than half the nominal frames) is delivered as
// silence of the accumulated nominal length, and answered with as many
// frames; one of half the nominal frames is delivered as it came.
TEST_F(EngineStreaming, ShortCapturePacketsBecomeSilenceOfTheNominalLength) {
    const struct {
        ULONG rate;
        uint32_t shortFrames;
        uint32_t delivered;  // silence frames in its place; 0: its own frames
    } cases[] = {{44100, 20, 44}, {44100, 22, 0}, {192000, 50, 192}};
    for (const auto& c : cases) {
        StreamSetup setup;
        setup.rate = c.rate;
        setup.bufSize2 = 0;
        setup.loopDelay = 0;
        int unit = PlugUnit(setup);
        Instrument& instrument = machine.Instrument(unit);
        instrument.SetInputGenerator(Instrument::Ramp());
        TestStreamClient& client = AttachClient(unit);
        client.capture[0].record = true;
        zx::clock::AdvanceMs(100);
        machine.UsbPort(unit).ClearWire();
        instrument.ShortenPackets(1, c.shortFrames);
        zx::clock::AdvanceMs(50);
        auto wire = machine.UsbPort(unit).Wire();

        // Left carries the instrument's frame index.
        const auto& r = client.capture[0].recorded;
        size_t from = r.size(), to = r.size();
        for (size_t j = 1; j < r.size() && from == r.size(); j++)
            if (r[j] == 0) from = j;
        for (size_t j = from; j < r.size() && to == r.size(); j++)
            if (r[j] != 0) to = j;
        for (size_t j = 1; j < r.size(); j++)
            if ((j < from || j > to) && r[j] != r[j - 1] + 1) ADD_FAILURE() << c.rate << ": break at " << j;
        if (c.delivered == 0) {
            EXPECT_EQ(from, r.size()) << c.rate << " " << c.shortFrames << ": delivered as it came";
        } else {
            ASSERT_LT(to, r.size()) << c.rate;
            EXPECT_EQ(to - from, c.delivered) << c.rate;
            EXPECT_EQ(r[to], r[from - 1] + 1 + int32_t(c.shortFrames)) << "the short packet's own frames are dropped";
        }
        std::map<int64_t, uint32_t> substitute;
        bool seen = false;
        for (const auto& w : wire)
            if (w.kind == WireRecord::Kind::Isochronous && w.endpointAddress == Instrument::kCaptureEndpoint &&
                FramesOf(w) == c.shortFrames) {
                seen = true;
                if (c.delivered) substitute[int32_t(w.frame - Engine(unit).inStartFrame)] = c.delivered;
            }
        EXPECT_TRUE(seen) << c.rate;
        ExpectOutAnswersIn(unit, wire, substitute);
        Detach(unit, client);
        machine.RemoveUnit(unit);
    }
}

// Capture reaches a client once per transfer, its packets handed over as
// one run of contiguous frames, short packets' silence included; the frames
// are those of the packets one by one (the loopback and short-packet tests
// hold the samples).
TEST_F(EngineStreaming, CaptureReachesEachClientOncePerTransfer) {
    const struct {
        ULONG rate;
        bool highSpeed;
    } cases[] = {{44100, false}, {192000, true}, {192000, false}};
    for (const auto& c : cases) {
        StreamSetup setup;
        setup.rate = c.rate;
        setup.highSpeed = c.highSpeed;
        setup.bufSize2 = 9;  // 6 ms transfers
        int unit = PlugUnit(setup);
        TestStreamClient& client = AttachClient(unit);
        zx::clock::AdvanceMs(100);
        const uint64_t calls = client.capture[0].calls, cycles = client.capture[0].cycles;
        const uint64_t captured = client.capture[0].captured, advanced = client.capture[0].advanced;
        machine.Instrument(unit).ShortenPackets(3, 1);
        zx::clock::AdvanceMs(60);
        ASSERT_GT(client.capture[0].cycles - cycles, 5u) << c.rate;
        EXPECT_EQ(client.capture[0].calls - calls, client.capture[0].cycles - cycles) << c.rate << " " << c.highSpeed;
        EXPECT_EQ(client.capture[1].calls, client.capture[0].calls) << c.rate;
        EXPECT_EQ(client.capture[0].captured - captured, client.capture[0].advanced - advanced) << c.rate;
        Detach(unit, client);
        machine.RemoveUnit(unit);
    }
}

size_t SetInterfaceRequests(const std::vector<WireRecord>& wire, uint16_t interfaceNumber, uint16_t setting) {
    size_t n = 0;
    for (const auto& w : wire)
        if (w.kind == WireRecord::Kind::Setup && w.setup.request == 0x0B && w.setup.index == interfaceNumber &&
            w.setup.value == setting)
            n++;
    return n;
}

// Waits (in real time, the machine's clock standing) until the engine thread
// has primed both pipes again.
bool WaitForPrimedStreams(CAudioEngine& engine, LONG transfers) {
    for (int i = 0; i < 5000; i++) {
        if (ReadFlag(engine.streamsStarted) && InFlight(engine.inPipe.pool) == transfers &&
            InFlight(engine.outPipe.pool) == transfers)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The watchdog's restart as a test can see it. The tick that brings the
// stall count to its limit asks the engine thread for the restart, and the
// thread sets the count back to 0 on its own schedule: after any step the
// count reads at the limit (asked, not yet taken) or below the value seen
// before (taken). Advances the clock a millisecond at a time until either,
// then waits in wall time until the thread has taken the request. Returns
// false when no restart was asked for within `limitMs`.
bool AdvanceUntilWatchdogRestart(CAudioEngine& engine, int limitMs = 300) {
    LONG seen = StallCount(engine.stallCounter);
    for (int ms = 0; ms < limitMs; ms++) {
        zx::clock::AdvanceMs(1);
        LONG count = StallCount(engine.stallCounter);
        if (count == STALL_TICK_LIMIT || count < seen)
            return EventuallyTrue([&] { return StallCount(engine.stallCounter) == 0; });
        seen = count;
    }
    return false;
}

// A failed transfer stops both streams at once; the 100th device tick after
// it asks for the restart, which happens once for the episode.
TEST_F(EngineStreaming, TransferErrorStopsBothStreamsAndTheWatchdogRestartsOnce) {
    StreamSetup setup;
    setup.bufSize2 = 0;
    int unit = PlugUnit(setup);
    CAudioEngine& engine = Engine(unit);
    TestStreamClient& client = AttachClient(unit);
    zx::usb::Port& port = machine.UsbPort(unit);
    zx::clock::AdvanceMs(200);
    port.ClearWire();
    machine.Instrument(unit).FailPackets(Instrument::kCaptureEndpoint, 1);
    zx::clock::AdvanceMs(30);
    auto wire = port.Wire();
    uint32_t failed = 0;
    for (const auto& w : wire)
        if (w.kind == WireRecord::Kind::Isochronous && w.handshake != zx::usb::Handshake::Ack) failed = w.frame;
    ASSERT_NE(failed, 0u);
    EXPECT_EQ(ReadFlag(engine.errorSeen), 1);
    for (const auto& w : wire) {
        if (w.kind == WireRecord::Kind::Isochronous) {
            EXPECT_LE(w.frame, failed + uint32_t(PrimeTransferCount[0]) + 2) << "nothing is refilled after the error";
        }
    }

    ASSERT_TRUE(AdvanceUntilWatchdogRestart(engine));
    uint32_t elapsed = machine.Controller(0).CurrentFrame() - failed;
    EXPECT_GE(elapsed, 100u);
    EXPECT_LE(elapsed, 106u) << "one tick per millisecond while the resolution is raised";
    client.ResyncCapture();
    ASSERT_TRUE(WaitForPrimedStreams(engine, PrimeTransferCount[0]));
    EXPECT_EQ(ReadFlag(engine.errorSeen), 0);

    zx::clock::AdvanceMs(500);
    EXPECT_EQ(SetInterfaceRequests(port.Wire(), 1, 1), 1u) << "one restart for the episode";
    EXPECT_EQ(StallCount(engine.stallCounter), 0);
    ExpectLoopedBack(client, 400 * 44, setup.loopDelay);
}

// A stop with transfers in flight cancels them and returns only after every
// completion: nothing is left on the bus and every transfer is gone.
// The timer resolution is the driver's, not a unit's: when the last client
// of one unit leaves, a second unit still streaming keeps its 1 ms ticks
// (with 15.625 ms ticks its 100-tick watchdog would take 1.56 s).
TEST_F(EngineStreaming, AUnitThatStopsLeavesTheOtherUnitsTimerResolution) {
    StreamSetup setup;
    int first = PlugUnit(setup);
    int second = PlugUnit(setup);
    TestStreamClient& a = AttachClient(first);
    TestStreamClient& b = AttachClient(second);
    zx::clock::AdvanceMs(20);
    ASSERT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution);
    Detach(first, a);
    EXPECT_EQ(Engine(first).runningMode, 0);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution) << "the second unit still streams";
    const uint64_t before = zx::clock::Now();
    zx::clock::AdvanceMs(20);
    EXPECT_EQ(ReadFlag(Engine(second).streamsStarted), 1);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kMinimumResolution);
    for (const auto& change : zx::clock::ResolutionChanges())
        EXPECT_FALSE(change.at >= before && change.resolution != zx::clock::kMinimumResolution);
    Detach(second, b);
    EXPECT_EQ(zx::clock::CurrentResolution(), zx::clock::kDefaultResolution);
}

// An OUT transfer the bus refuses at once completes inside the IN
// completion, which holds the IN pipe's lock and the bus lock, and takes the
// OUT pipe's lock; an OUT completion must therefore never take the bus lock
// under its own (the lock-order check would report the inversion).
TEST_F(EngineStreaming, AnOutTransferRefusedInsideTheInCompletionKeepsTheLockOrder) {
    machine.SetCompletionThreadPeriod(1);
    StreamSetup setup;
    setup.bufSize2 = 0;
    int unit = PlugUnit(setup);
    CAudioEngine& engine = Engine(unit);
    AttachClient(unit);
    zx::clock::AdvanceMs(50);
    ASSERT_EQ(ReadFlag(engine.outStartKnown), OUT_START_KNOWN);
    Device(unit).usb.renderPipe.handle = reinterpret_cast<USBD_PIPE_HANDLE>(0x5A5A);
    zx::clock::AdvanceMs(20);
    EXPECT_EQ(ReadFlag(engine.errorSeen), 1);
    EXPECT_EQ(zx::verifier::Pending(), 0u);
}

TEST_F(EngineStreaming, StopWithTransfersInFlightWaitsForEveryCompletion) {
    const StreamSetup cases[] = {{44100, false, 9, 100}, {44100, true, 0, 100}, {192000, true, 3, 100}};
    for (const auto& setup : cases) {
        int unit = PlugUnit(setup);
        CAudioEngine& engine = Engine(unit);
        TestStreamClient& client = AttachClient(unit);
        zx::clock::AdvanceMs(57);
        ASSERT_GT(InFlight(engine.inPipe.pool), 0) << setup.bufSize2;
        ASSERT_GT(InFlight(engine.outPipe.pool), 0) << setup.bufSize2;
        zx::usb::Port& port = machine.UsbPort(unit);
        ASSERT_GT(port.PendingTransfers(), 0u);
        Detach(unit, client);
        // Only the MIDI reader stays on the bus.
        EXPECT_EQ(port.PendingTransfers(), size_t(Device(unit).midi.inPipe.pool.inFlight)) << setup.bufSize2;
        EXPECT_EQ(InFlight(engine.inPipe.pool), 0) << setup.bufSize2;
        EXPECT_EQ(InFlight(engine.outPipe.pool), 0) << setup.bufSize2;
        for (auto& t : engine.inPipe.pool.transfers) EXPECT_EQ(t.irp, nullptr);
        for (auto& t : engine.outPipe.pool.transfers) EXPECT_EQ(t.irp, nullptr);
        EXPECT_EQ(port.SelectedAlternateSetting(0), 0);
        EXPECT_EQ(port.SelectedAlternateSetting(1), 0);
        port.ClearWire();
        zx::clock::AdvanceMs(20);
        for (const auto& w : port.Wire()) EXPECT_NE(w.kind, WireRecord::Kind::Isochronous);
        machine.RemoveUnit(unit);
    }
}

// Sleep and wake of a streaming unit: D3 suspends the engine (the clients
// still want it), D0 resumes the streams and the audio.
TEST_F(EngineStreaming, DevicePowerSuspendsAndResumesAStreamingEngine) {
    StreamSetup setup;
    int unit = PlugUnit(setup);
    CAudioEngine& engine = Engine(unit);
    TestStreamClient& client = AttachClient(unit);
    zx::usb::Port& port = machine.UsbPort(unit);
    auto power = [&](DEVICE_POWER_STATE d) {
        POWER_STATE state;
        state.DeviceState = d;
        zx::io::SendPowerRequest(machine.PhysicalDevice(unit), IRP_MN_SET_POWER, DevicePowerState, state);
    };
    zx::clock::AdvanceMs(500);
    power(PowerDeviceD3);
    EXPECT_EQ(Device(unit).deviceState, DeviceStatePoweredDown);
    EXPECT_EQ(engine.suspendState, SuspendStateSoft);
    EXPECT_EQ(engine.runningMode, 1);
    EXPECT_EQ(port.SelectedAlternateSetting(1), 0);
    port.ClearWire();
    zx::clock::AdvanceMs(200);
    for (const auto& w : port.Wire()) EXPECT_NE(w.kind, WireRecord::Kind::Isochronous);
    EXPECT_EQ(client.capture[0].mismatches, 0u);

    client.ResyncCapture();
    power(PowerDeviceD0);
    EXPECT_EQ(Device(unit).deviceState, DeviceStateRunning);
    EXPECT_EQ(engine.suspendState, SuspendStateNone);
    EXPECT_EQ(port.SelectedAlternateSetting(1), 1);
    zx::clock::AdvanceMs(1000);
    ExpectLoopedBack(client, 900 * 44, setup.loopDelay);
}

// Transfers the bus fails or refuses while streaming: the streams wind down
// and the watchdog restarts them. A refused resubmission completes at once
// inside the IN completion that sent it, which holds its pipe's lock (the
// fixture fails the test on a lock taken twice). A unit gone from the bus
// cannot be restarted: the streams stay stopped until the clients leave.
TEST_F(EngineStreaming, FailedAndRefusedTransfersWindDown) {
    const struct {
        const char* what;
        bool gone;
    } cases[] = {{"unit off the bus", true}, {"resubmission refused", false}};
    for (const auto& c : cases) {
        StreamSetup setup;
        setup.bufSize2 = 0;
        int unit = PlugUnit(setup);
        CAudioEngine& engine = Engine(unit);
        TestStreamClient& client = AttachClient(unit);
        zx::clock::AdvanceMs(100);
        if (c.gone)
            machine.Instrument(unit).DropOffBus();
        else
            Device(unit).usb.capturePipe.handle = reinterpret_cast<USBD_PIPE_HANDLE>(0x5A5A);
        zx::clock::AdvanceMs(20);
        EXPECT_EQ(ReadFlag(engine.errorSeen), 1) << c.what;
        EXPECT_EQ(machine.UsbPort(unit).PendingTransfers(), size_t(Device(unit).midi.inPipe.pool.inFlight)) << c.what;
        ASSERT_TRUE(AdvanceUntilWatchdogRestart(engine)) << c.what;
        client.ResyncCapture();
        if (!c.gone) {
            ASSERT_TRUE(WaitForPrimedStreams(engine, PrimeTransferCount[0])) << c.what;
        }
        zx::clock::AdvanceMs(200);
        EXPECT_EQ(engine.runningMode, 1) << c.what;
        EXPECT_EQ(ReadFlag(engine.streamsStarted), c.gone ? 0 : 1) << c.what;
        if (!c.gone) {
            ExpectLoopedBack(client, 150 * 44, setup.loopDelay);
        }
        Detach(unit, client);
        EXPECT_EQ(engine.runningMode, 0) << c.what;
        machine.RemoveUnit(unit);
    }
}

}  // namespace
}  // namespace zx::test
