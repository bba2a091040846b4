// The ASIO path's wake-up latency in real-time mode: from the engine cycle
// in which a half switch is published to the user-mode thread, waiting on
// the period event as the ASIO driver's worker does, returning from its
// wait. Median and 99th percentile over 10,000 switches, with one and four
// units streaming looped back at 48,000 Hz with 1 ms transfers and 48
// frames a half, so that every cycle switches a half.
//
// The cycle's start is taken by a probe node that each unit's channel bus
// calls after the session's own nodes: its BeginCycle notes the time, its
// Advance (after the session's, which publishes) sees whether the published
// half changed in this cycle.
#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../tests/sys/asio_session/asio_client.h"
#include "asio_session/shared_sync_state.h"
#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/driver.h"
#include "settings/settings_store.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/registry.h"
#include "zx/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kRate = 48000;
constexpr ULONG kHalfFrames = 48;
constexpr size_t kSwitches = 10000;

// Every completion runs on the clock's pacing thread, one cycle after the
// other, so the first probe to see a new half is the publishing unit's.
std::atomic<int64_t> g_publishedCycleStart{0};  // ns since the epoch of Clock
std::atomic<uint64_t> g_publishes{0};
ULONG g_seenHalf = 1;

class ProbeNode final : public CChannelSlotNode {
public:
    void BeginCycle() override { cycleStart = Clock::now().time_since_epoch().count(); }
    void Advance(ULONG) override {
        ULONG half = SharedSyncState()->publishedHalf;
        if (half == g_seenHalf) return;
        g_seenHalf = half;
        g_publishedCycleStart.store(cycleStart, std::memory_order_release);
        g_publishes.fetch_add(1, std::memory_order_release);
    }
    int64_t cycleStart = 0;
};

struct Probe {
    Probe() {
        ClearClientRegistration(&registration);
        registration.slot[BUS_CAPTURE_LIST_BASE] = &node;
    }
    ProbeNode node;
    ClientRegistration registration;
};

struct Figures {
    double medianUs, p99Us, maxUs;
    size_t samples;
};

Figures Measure(int units) {
    zx::clock::ResetForTest();
    zx::registry::ResetForTest();
    zx::machine::Machine machine;
    if (machine.LoadDriver(L"kxwm7394", DriverEntry) != STATUS_SUCCESS) return {};
    zx::hardware::Instrument::Options options;
    options.sampleRate = kRate;
    machine.SetUnitOptions(options);
    std::vector<CDeviceInstance*> instances;
    for (int u = 0; u < units; u++) {
        int unit = machine.PlugUnit();
        machine.Instrument(unit).LoopOutputToInput(100);
        instances.push_back(AdapterExtensionOf(machine.AdapterDevice(unit))->instance);
        instances.back()->device.config.sampleRate = kRate;
    }
    SettingsStore()->current.bufSize2 = 0;  // 1 ms transfers
    std::vector<Probe> probes(static_cast<size_t>(units));
    std::vector<double> latencies;
    latencies.reserve(kSwitches);
    zx::clock::SetMode(zx::clock::Mode::RealTime);
    {
        zx::win32::Process process;
        auto scope = process.Enter();
        zx::test::AsioClient client(units);
        if (!client.Opened() || !client.RegisterAll()) return {};
        for (int u = 0; u < units; u++) client.Value(u, IOCTL_ASIO_SET_FRAME_OFFSET, 0);
        bool started = true;
        for (int u = 0; u < units; u++)
            started = started && client.Lend(u, kHalfFrames, AsioBlockBytes(kHalfFrames, 4));
        for (int u = 0; u < units && started; u++) {
            StreamStartRecord start{};
            started = client.Send(u, IOCTL_ASIO_START, &start, sizeof start);
        }
        // The probes join each bus behind the session's nodes.
        for (int u = 0; u < units && started; u++)
            started = instances[size_t(u)]->device.engine.bus.AttachShared(&probes[size_t(u)].registration) != 0;
        g_seenHalf = 1;
        started = started && client.StartMaster();
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        // The first switches settle the start; they are not counted.
        size_t skipped = 0;
        while (started && latencies.size() < kSwitches) {
            if (WaitForSingleObject(client.periodEvent, 1000) != WAIT_OBJECT_0) break;
            int64_t woke = Clock::now().time_since_epoch().count();
            int64_t from = g_publishedCycleStart.load(std::memory_order_acquire);
            SwitchTimeRecord time = client.SwitchTime(0, timeGetTime());
            (void)time;
            if (skipped++ < 100) continue;
            latencies.push_back(double(woke - from) / 1000.0);
        }
        for (int u = 0; u < units; u++) instances[size_t(u)]->device.engine.bus.DetachShared(&probes[size_t(u)].registration);
        client.StopAll();
        client.ReleaseAll();
        client.UnregisterAll();
    }
    zx::clock::SetMode(zx::clock::Mode::Virtual);
    machine.UnloadDriver();
    if (latencies.empty()) return {};
    std::sort(latencies.begin(), latencies.end());
    return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back(),
            latencies.size()};
}

}  // namespace

int main() {
    std::printf("half switch to user wake-up, real-time mode, %zu switches each\n", kSwitches);
    std::printf("%-6s %10s %10s %10s\n", "units", "median_us", "p99_us", "max_us");
    for (int units : {1, 4}) {
        Figures f = Measure(units);
        if (f.samples == 0) {
            std::printf("%-6d failed to stream\n", units);
            return 1;
        }
        std::printf("%-6d %10.1f %10.1f %10.1f\n", units, f.medianUs, f.p99Us, f.maxUs);
    }
    return 0;
}
