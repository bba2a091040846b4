// The channel bus's cycle for the largest transfer with clients that call
// the converters, as a share of the transfer's own duration, and the
// simulated machine's speed: seconds of four-unit streaming simulated per
// second of wall time in virtual mode.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../tests/sys/engine/converter_stream_client.h"
#include "../tests/sys/engine/test_stream_client.h"
#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/driver.h"
#include "engine/sample_converters.h"
#include "helpers/kernel_helpers.h"
#include "settings/settings_store.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/registry.h"

namespace {

using zx::test::ConverterStreamClient;
using zx::test::TestStreamClient;

// 6 ms at 192,000 Hz on a high-speed unit: the largest transfer, 48
// microframe packets of 24 frames, each handed to the capture clients as
// the engine hands them.
constexpr ULONG kFrames = 6 * 192;
constexpr double kTransferSeconds = 0.006;

// One bus cycle with two stereo clients whose nodes call the converters, as
// the driver's clients do, on wrap-around buffers of 2,000 frames (the
// cycles wrap at changing places). Arguments: the clients' sample width,
// the capture packets per cycle (48 as on the wire, 1 for the whole cycle at
// once) and whether the clients pair their channels for the bus's one pass. Everything timed is driver code: the bus and the converters, and
// the clients' cursor keeping.
void BusCycleLargestTransfer(benchmark::State& state) {
    const ULONG width = ULONG(state.range(0));
    const ULONG packets = ULONG(state.range(1));
    const bool pairs = state.range(2) != 0;
    auto bus = std::make_unique<CChannelBus>();
    bus->Init(nullptr, nullptr);
    SelectSampleConverterLevel(InitSampleConverters());
    ConverterStreamClient first(width, 2, 2000, pairs), second(width, 2, 2000, pairs);
    for (auto* client : {&first, &second})
        for (size_t i = 0; i < client->playback.size(); i++) client->playback[i] = UCHAR(i * 13 + width);
    ConverterStreamClient* const clients[] = {&first, &second};
    zx::test::LinkClients(*bus, clients, 2);
    std::vector<UCHAR> captured(kFrames * 6), out(kFrames * 6);
    for (size_t i = 0; i < captured.size(); i++) captured[i] = UCHAR(i * 7);
    const ULONG perPacket = kFrames / packets;
    ULONG stamp = 0;
    for (auto _ : state) {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        bus->BeginCycle(stamp++);
        for (ULONG p = 0; p < packets; p++) bus->DistributeCapture(captured.data() + p * perPacket * 6, perPacket);
        bus->MixRenderChannels(out.data(), kFrames);
        bus->AdvanceCycle(kFrames);
        guard.Release();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The cycle's time as a share of the transfer's duration, in percent.
    state.counters["share_pct"] = benchmark::Counter(double(state.iterations()) * kTransferSeconds / 100,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BusCycleLargestTransfer)
    ->ArgNames({"width", "packets", "pairs"})
    ->ArgsProduct({{2, 3, 4}, {48, 1}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

void MachineFourUnitsStreaming(benchmark::State& state) {
    zx::registry::ResetForTest();
    zx::machine::Machine machine;
    if (machine.LoadDriver(L"kxwm7394", DriverEntry) != STATUS_SUCCESS) {
        state.SkipWithError("driver did not load");
        return;
    }
    TestStreamClient clients[4];
    std::vector<CChannelBus*> buses;
    // The machine's default runs the pipes' completions of one frame end in
    // its period on threads of their own, so that the driver meets pipes
    // completing on several processors; the second case runs all of them one
    // after the other on the advancing thread.
    if (state.range(0) == 0) machine.SetCompletionThreadPeriod(0);
    for (auto& client : clients) {
        int unit = machine.PlugUnit();
        machine.Instrument(unit).LoopOutputToInput(100);
        CChannelBus* bus = &AdapterExtensionOf(machine.AdapterDevice(unit))->instance->device.engine.bus;
        if (!client.Attach(*bus)) {
            state.SkipWithError("the engine did not start");
            return;
        }
        buses.push_back(bus);
    }
    for (auto _ : state) zx::clock::AdvanceMs(1000);
    state.counters["simulated_s_per_wall_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // What came back bit-exact through each unit's loop, per simulated second.
    double looped = 0;
    for (const auto& client : clients) looped += double(client.capture[0].matched);
    state.counters["looped_frames_per_unit_s"] = looped / 4 / double(state.iterations());
    for (size_t i = 0; i < buses.size(); i++) clients[i].Detach(*buses[i]);
    machine.UnloadDriver();
}
BENCHMARK(MachineFourUnitsStreaming)
    ->ArgName("sampled_completion_threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();

}  // namespace
