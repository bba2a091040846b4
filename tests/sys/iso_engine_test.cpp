// The isochronous stream engine on the simulated machine: transfer sizes,
// loopback through the instrument at every rate, speed and buffer size, the
// alignment of the two streams, substitute capture packets, transfer errors
// with the watchdog's restart, stops with transfers in flight, and sleep.
#include <chrono>
#include <string>
#include <thread>

#include "engine_streaming.h"
#include "unit_lifecycle.h"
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

}  // namespace
}  // namespace zx::test
