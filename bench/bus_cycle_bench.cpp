// The channel bus's cycle for the largest transfer, against the transfer's
// own duration, and the simulated machine's speed: seconds of four-unit
// streaming simulated per second of wall time in virtual mode.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../tests/sys/engine/test_stream_client.h"
#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/driver.h"
#include "helpers/kernel_helpers.h"
#include "settings/settings_store.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/registry.h"

namespace {

using zx::test::TestStreamClient;

// 6 ms at 192,000 Hz: the most a transfer carries at the nominal rate.
constexpr ULONG kFrames = 6 * 192;
constexpr double kTransferSeconds = 0.006;

void BusCycleLargestTransfer(benchmark::State& state) {
    auto bus = std::make_unique<CChannelBus>();
    bus->Init(nullptr, nullptr);
    // Two clients, each on both render and both capture channels, linked as
    // registration would link them.
    TestStreamClient clients[2];
    for (LONG list = 0; list < BUS_LIST_COUNT; list++) {
        CChannelSlotNode** tail = &bus->lists[list];
        for (auto& client : clients) {
            if (CChannelSlotNode* node = client.registration.slot[list]) {
                node->next = nullptr;
                *tail = node;
                tail = &node->next;
            }
        }
    }
    std::vector<UCHAR> captured(kFrames * 6), out(kFrames * 6);
    for (size_t i = 0; i < captured.size(); i++) captured[i] = UCHAR(i * 7);
    ULONG stamp = 0;
    for (auto _ : state) {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        bus->BeginCycle(stamp++);
        bus->DistributeCapture(captured.data(), kFrames);
        bus->MixRenderChannels(out.data(), kFrames);
        bus->AdvanceCycle(kFrames);
        guard.Release();
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds of audio one second of this work keeps up with: the inverse
    // is the share of the transfer's duration that one cycle takes.
    state.counters["audio_s_per_s"] = benchmark::Counter(double(state.iterations()) * kTransferSeconds,
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BusCycleLargestTransfer)->Unit(benchmark::kMicrosecond);

void MachineFourUnitsStreaming(benchmark::State& state) {
    zx::registry::ResetForTest();
    zx::machine::Machine machine;
    if (machine.LoadDriver(L"kxwm7394", DriverEntry) != STATUS_SUCCESS) {
        state.SkipWithError("driver did not load");
        return;
    }
    TestStreamClient clients[4];
    std::vector<CChannelBus*> buses;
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
BENCHMARK(MachineFourUnitsStreaming)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
