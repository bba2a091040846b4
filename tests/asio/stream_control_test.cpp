// Controlling a stream through IASIO: the position and time stamp of each
// switch, start twice, stop from inside bufferSwitch, the master unit
// unplugged while streaming, and a committed settings record reaching the
// host as a reset request.
#include "asio_test_fixture.h"

#include <mmsystem.h>

#include "eventually.h"

#include "public/settings_record.h"

namespace zx::test {
namespace {

using StreamControl = AsioBothBuilds;

constexpr long kFrames = 144;  // 3.27 ms a half at 44,100 Hz

ULONGLONG PositionOf(IASIO* d, ULONGLONG* stampNs = nullptr) {
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(d->getSamplePosition(&position, &stamp), ASE_OK);
    if (stampNs) *stampNs = ULONGLONG(stamp.hi) << 32 | stamp.lo;
    return ULONGLONG(position.hi) << 32 | position.lo;
}

TEST_P(StreamControl, PositionsAndTimeStampsOfTheSwitches) {
    PlugUnits(1);
    zx::machine::AsioHost& h = HostWithBuffers(kFrames);
    Run(7);
    const DWORD startMs = timeGetTime();
    ASSERT_EQ(h.Start(), ASE_OK);
    ULONGLONG stamp = 0;
    EXPECT_EQ(PositionOf(h.Driver(), &stamp), ULONGLONG(kFrames)) << "the switch inside start";
    EXPECT_EQ(stamp, ULONGLONG(startMs) * 1000000u);
    Run(300);
    const auto switches = h.Switches();
    ASSERT_GE(switches.size(), 50u);
    const double halfNs = kFrames / 44.1 * 1e6;
    for (size_t k = 2; k < switches.size(); ++k) {
        // The kernel's switch times, back-dated to the crossings: the
        // intervals follow the half's length, not the millisecond steps.
        const double interval = double(switches[k].stampNs - switches[k - 1].stampNs);
        EXPECT_NEAR(interval, halfNs, 1.5e6) << k;
        EXPECT_GE(switches[k].latenessNs, 0) << k;
        EXPECT_LT(switches[k].latenessNs, LONGLONG(2 * halfNs)) << k;
    }
    EXPECT_EQ(PositionOf(h.Driver()), switches.back().position);

    // Start again while running: stopped first, from position 0.
    ASSERT_EQ(h.Driver()->start(), ASE_OK);
    EXPECT_EQ(PositionOf(h.Driver()), ULONGLONG(kFrames));
    Run(50);
    EXPECT_GT(PositionOf(h.Driver()), ULONGLONG(4 * kFrames));
    ASSERT_EQ(h.Stop(), ASE_OK);
    const ULONGLONG stopped = PositionOf(h.Driver());
    Run(50);
    EXPECT_EQ(PositionOf(h.Driver()), stopped) << "no switch after stop";
    EXPECT_EQ(h.Stop(), ASE_OK) << "stop twice";
}

TEST_P(StreamControl, StopFromInsideBufferSwitch) {
    PlugUnits(1);
    zx::machine::AsioHost& h = HostWithBuffers(kFrames);
    std::atomic<int> stops{0};
    h.afterSwitch = [&](long) {
        if (h.SwitchCount() == 10) {
            EXPECT_EQ(h.Driver()->stop(), ASE_OK);
            ++stops;
        }
    };
    ASSERT_EQ(h.Start(), ASE_OK);
    Run(100);
    // The stop inside the switch waits, on the worker thread, for the
    // engine to let the unit's session go, which takes no machine time.
    EXPECT_TRUE(EventuallyTrue([&] { return stops.load() == 1; })) << h.SwitchCount();
    EXPECT_EQ(h.SwitchCount(), 10u) << "nothing after the stop";
    h.afterSwitch = nullptr;
    EXPECT_EQ(h.DisposeBuffers(), ASE_OK);
}

// The master goes: the worker detaches it and hands the period requests to
// the other unit, which keeps streaming; the next start is refused.
TEST_P(StreamControl, TheMasterUnpluggedWhileStreaming) {
    PlugUnits(2);
    zx::machine::AsioHost& h = HostWithBuffers(224);
    ASSERT_EQ(h.Start(), ASE_OK);
    Run(100);
    machine.UnplugUnit(0);
    const size_t before = h.SwitchCount();
    Run(200);
    EXPECT_GT(h.SwitchCount(), before + 20) << "the other unit goes on switching";
    const size_t recorded = h.Recorded(2).size();
    ASSERT_GT(recorded, 4000u);
    const zx::machine::LoopbackResult r = h.CheckLoopback(2, 2, recorded - 3000);
    EXPECT_TRUE(r.found) << "the remaining unit's loop";
    ASIOLong inputs, outputs;
    ASSERT_EQ(h.Driver()->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 4) << "counts and numbering stay";
    EXPECT_EQ(h.Stop(), ASE_OK);
    EXPECT_EQ(h.Driver()->start(), ASE_NotPresent);
    EXPECT_EQ(h.DisposeBuffers(), ASE_OK);
    EXPECT_EQ(h.Close(), 0u);
}

TEST_P(StreamControl, ACommittedSettingsRecordReachesTheHostAsAResetRequest) {
    PlugUnits(1);
    zx::machine::AsioHost& h = HostWithBuffers(kFrames);
    HANDLE settings =
        CreateFileA("\\\\.\\Kxwm7394001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(settings, INVALID_HANDLE_VALUE);
    auto commit = [&] {
        SettingsBuffer buffer{};
        DWORD returned = 0;
        ASSERT_TRUE(
            DeviceIoControl(settings, IOCTL_GET_SETTINGS, nullptr, 0, &buffer, sizeof buffer, &returned, nullptr));
        ASSERT_TRUE(DeviceIoControl(settings, IOCTL_SET_SETTINGS, &buffer, sizeof buffer, &buffer, sizeof buffer,
                                    &returned, nullptr));
        Run(2);
    };
    commit();
    EXPECT_EQ(h.ResetRequests(), 1);
    const std::vector<long> expected = {kAsioSelectorSupported, kAsioResetRequest};
    EXPECT_EQ(h.MessageSelectors(), expected);
    ASSERT_EQ(h.DisposeBuffers(), ASE_OK);
    commit();
    EXPECT_EQ(h.ResetRequests(), 1) << "without buffers the request is dropped";
    EXPECT_EQ(h.MessageSelectors().size(), 2u);
    CloseHandle(settings);
}

// Blocks and memory a process that ended mid-stream leaves: they belong to
// no one now, as on Windows, and must only stay reachable for the leak check.
// (The host is never destroyed: its driver's code went with the process.)
std::vector<zx::machine::AsioHost*> g_abandonedHosts;

// A host process that ends while streaming, without stop, disposeBuffers or
// Release: its threads (the driver's worker among them) end in their waits,
// its handles close, and the kernel driver takes the lent blocks back; the
// units stop streaming, the libraries it loaded go, and nothing is left at
// unload.
TEST_P(StreamControl, AHostProcessThatEndsWhileStreaming) {
    PlugUnits(2);
    zx::machine::AsioHost& h = HostWithBuffers(224);
    ASSERT_EQ(h.Start(), ASE_OK);
    Run(50);
    ASSERT_GT(h.SwitchCount(), 5u);
    EXPECT_EQ(SharedSyncState()->bufferFrames, 224u);
    g_abandonedHosts.push_back(host.release());
    scope.reset();
    process->Terminate(1);
    EXPECT_EQ(process->RunningThreads(), 0u) << "the worker ended in its wait";
    process.reset();
    EXPECT_EQ(SharedSyncState()->bufferFrames, 0u) << "the blocks came back with the handles";
    EXPECT_EQ(zx::win32::LoadedLibraryCount(), 0u);
    const size_t switches = g_abandonedHosts.back()->SwitchCount();
    Run(20);
    EXPECT_EQ(g_abandonedHosts.back()->SwitchCount(), switches);
    for (int unit = 0; unit < 2; ++unit) {
        CSpinLockGuard guard(&SharedSyncState()->lock);
        guard.Acquire();
        EXPECT_EQ(Device(unit).asioSession.syncState, 0) << "unit " << unit << " left the stream";
    }
    // The next host, in a fresh process, opens the units and streams: the
    // ended process's registrations went with its handles.
    process = std::make_unique<zx::win32::Process>(wow64);
    scope.emplace(process->Enter());
    module = nullptr;
    // The first host's end put the pending settings in force, so the next
    // one takes the size it is offered now.
    zx::machine::AsioHost& next = OpenHost();
    ASSERT_TRUE(next.Init());
    ASIOLong minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(next.Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    ASSERT_EQ(next.CreateBuffers(preferred), ASE_OK);
    ASSERT_EQ(next.Start(), ASE_OK);
    Run(100);
    EXPECT_GE(next.SwitchCount(), 5u) << "a switch every half of " << preferred << " frames";
    EXPECT_EQ(next.Stop(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(Builds, StreamControl, testing::Bool(), BuildName);

}  // namespace
}  // namespace zx::test
