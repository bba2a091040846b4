// Units streaming through their ASIO sessions with the instruments looped
// back, driven by the user-mode client: the period event once per half, the
// switch time in the caller's clock and back-dated, the played block coming
// back in the captured block; two and four units switching in step through
// a transfer error and on different host controllers; removal, cancellation,
// thread exit and handle close ending the held request.
#include <map>

#include "asio_session/asio_fixture.h"

#include <mmsystem.h>

#include "eventually.h"
#include "zx/io.h"

namespace zx::test {
namespace {

using AsioStreaming = AsioUserMode;

// Render sample i of a ring: a different pattern per channel, with a low
// byte that wide samples do not play.
uint32_t RenderValue(int channel, ULONG i) { return ((i * 7919u + 0x1234u * (channel + 1)) & 0xFFFFFFu) << 8 | 0x5A; }

void FillRenderRings(UCHAR* block, ULONG frames) {
    for (int channel = 0; channel < 2; channel++)
        for (ULONG i = 0; i < 2 * frames; i++) {
            uint32_t v = RenderValue(channel, i);
            memcpy(block + AsioHalfOffset(2 + channel, 0, frames, 4) + i * 4, &v, 4);
        }
}

uint32_t CapturedAt(const UCHAR* block, ULONG frames, int channel, ULONG i) {
    uint32_t v;
    memcpy(&v, block + AsioHalfOffset(channel, 0, frames, 4) + i * 4, 4);
    return v;
}

// The delay, in ring frames, at which every captured sample of the channel
// is the rendered one (its low byte dropped); -1 when there is none.
LONG LoopDelay(const UCHAR* block, ULONG frames, int channel) {
    const ULONG ring = 2 * frames;
    for (ULONG d = 0; d < ring; d++) {
        bool all = true;
        for (ULONG i = 0; i < ring && all; i++)
            all = CapturedAt(block, frames, channel, i) == (RenderValue(channel, (i + ring - d) % ring) & ~0xFFu);
        if (all) return LONG(d);
    }
    return -1;
}

struct SwitchLog {
    std::vector<ULONG> times;  // published switch times, in the driver's clock
    std::vector<ULONG> halves;
    ULONG startMs = 0;  // the driver's clock when the run began and ended
    ULONG endMs = 0;
};

// Advances the clock ms by ms; at each period event asks for the switch
// time (in a caller's clock `callerOffset` ahead of the driver's) as the ASIO
// driver's worker does.
SwitchLog RunAndLog(AsioClient& c, ULONG ms, ULONG callerOffset = 0, const std::function<void(ULONG)>& each = {}) {
    SwitchLog log;
    log.startMs = AsioNowMs();
    for (ULONG t = 0; t < ms; t++) {
        zx::clock::AdvanceMs(1);
        if (each) each(t);
        if (WaitForSingleObject(c.periodEvent, 0) != WAIT_OBJECT_0) continue;
        SwitchTimeRecord r = c.SwitchTime(0, timeGetTime() + callerOffset);
        log.times.push_back(r.switchTimeMs - callerOffset);
        log.halves.push_back(r.currentHalf);
    }
    log.endMs = AsioNowMs();
    return log;
}

void ExpectOneSwitchPerHalf(const SwitchLog& log, double halfMs, ULONG ms, const char* what, double slack = 1.0) {
    if (ms) {
        // Switches cover the run: the first comes within four halves of its
        // start (a stream that starts primes and aligns first, and how long
        // that takes depends on the order in which one frame's IN and OUT
        // completions run), the last within a half and a transfer of its
        // end; in between, the intervals below leave no half out.
        ASSERT_FALSE(log.times.empty()) << what;
        EXPECT_LE(LONG(log.times.front() - log.startMs), LONG(4 * halfMs)) << what << ": the first switch";
        EXPECT_LE(LONG(log.endMs - log.times.back()), LONG(halfMs + 6)) << what << ": the last switch";
        EXPECT_GE(double(log.times.size()), (ms - 4 * halfMs) / halfMs - 1) << what;
    }
    for (size_t k = 1; k < log.halves.size(); k++) {
        EXPECT_NE(log.halves[k], log.halves[k - 1]) << what << ": switch " << k << " alternates";
        // Back-dated to the crossing: the intervals follow the half's
        // length, not the transfers' 5 ms.
        ULONG interval = log.times[k] - log.times[k - 1];
        EXPECT_NEAR(double(interval), halfMs, slack) << what << ": switch " << k;
    }
}

TEST_F(AsioStreaming, OneUnitSwitchesHalvesAndLoopsThePlayedBlockBack) {
    StreamSetup setup;
    setup.bufSize2 = 8;  // 5 ms transfers
    int unit = PlugUnit(setup);
    AsioClient& c = Client(1);
    ASSERT_TRUE(c.RegisterAll());
    const ULONG N = 512;
    ASSERT_TRUE(c.Lend(0, N, AsioBlockBytes(N, 4)));
    UCHAR* block = c.units[0].Block();
    FillRenderRings(block, N);
    StreamStartRecord start{};
    ASSERT_TRUE(c.Send(0, IOCTL_ASIO_START, &start, sizeof start));
    ASSERT_TRUE(c.StartMaster());

    const ULONG callerOffset = 777777;
    ULONG lastPublished = 0;
    SwitchLog log = RunAndLog(c, 1000, callerOffset, [&](ULONG) { lastPublished = Sync().publishedMs; });
    EXPECT_EQ(SyncStateOf(unit), AsioSyncRunning);
    ExpectOneSwitchPerHalf(log, N / 44.1, 1000, "one unit");
    ASSERT_FALSE(log.times.empty());
    EXPECT_EQ(log.times.back(), lastPublished) << "the switch time converted into the caller's clock";
    EXPECT_LE(AsioNowMs() - lastPublished, 12u);

    for (int channel = 0; channel < 2; channel++) {
        LONG d = LoopDelay(block, N, channel);
        EXPECT_GE(d, 100) << "channel " << channel << ": the played block comes back after the loop's delay";
    }
    EXPECT_EQ(LoopDelay(block, N, 0), LoopDelay(block, N, 1));

    EXPECT_TRUE(c.StopAll());
    EXPECT_TRUE(c.ReleaseAll());
    EXPECT_EQ(c.HeldStatus(0), STATUS_SUCCESS);
    EXPECT_TRUE(c.UnregisterAll());
}

class AsioUnits : public AsioUserMode, public testing::WithParamInterface<int> {};

// Started together the units pass through state 3 to state 4 and stand at
// one position at one time; a half is published once the last running unit
// has crossed; a unit whose transfer fails is demoted, the others go on
// publishing, and it re-synchronises to them after its restart.
TEST_P(AsioUnits, SwitchInStepThroughATransferError) {
    const int count = GetParam();
    StreamSetup setup;
    setup.rate = 48000;
    setup.bufSize2 = 8;
    for (int u = 0; u < count; u++) PlugUnit(setup);
    AsioClient& c = Client(count);
    ASSERT_TRUE(c.RegisterAll());
    const ULONG N = 480;  // 10 ms a half
    ASSERT_TRUE(c.StartAll(N));

    std::map<int, std::vector<LONG>> states;
    auto watch = [&](ULONG) {
        for (int u = 0; u < count; u++) {
            LONG s = SyncStateOf(u);
            if (states[u].empty() || states[u].back() != s) states[u].push_back(s);
        }
    };
    // Whenever the period event comes, every running unit is in the
    // published half.
    size_t heldBack = 0;
    auto inStep = [&] {
        CSpinLockGuard guard(&Sync().lock);
        guard.Acquire();
        for (int u = 0; u < count; u++)
            if (Session(u).syncState == AsioSyncRunning && Session(u).switchHalf != Sync().publishedHalf) heldBack++;
    };
    auto aligned = [&](const char* what) {
        CSpinLockGuard guard(&Sync().lock);
        guard.Acquire();
        const LONG ring = LONG(2 * N);
        for (int u = 1; u < count; u++) {
            CAsioSession& a = Session(0);
            CAsioSession& b = Session(u);
            ASSERT_EQ(b.syncState, AsioSyncRunning) << what << ", unit " << u;
            LONG expected = ((a.positionAtCycle + (b.cycleMs - a.cycleMs) * 48) % ring + ring) % ring;
            EXPECT_EQ(b.positionAtCycle, expected) << what << ", unit " << u << " against unit 0";
        }
    };
    SwitchLog log = RunAndLog(c, 400, 0, [&](ULONG t) {
        watch(t);
        if (WaitForSingleObject(c.periodEvent, 0) == WAIT_TIMEOUT) return;
        SetEvent(c.periodEvent);  // seen here; RunAndLog takes it
        inStep();
    });
    for (int u = 0; u < count; u++)
        EXPECT_EQ(states[u], (std::vector<LONG>{AsioSyncStarted, AsioSyncWaiting, AsioSyncRunning})) << "unit " << u;
    aligned("started together");
    EXPECT_EQ(heldBack, 0u);
    ExpectOneSwitchPerHalf(log, 10.0, 400, "in step");

    // Whole transfers of the last unit fail: it is demoted at once while
    // the others go on publishing. The switches stay one per half; around
    // the error they follow the failing unit's late crossings.
    const int failing = count - 1;
    CAudioEngine& engine = Engine(failing);
    states.clear();
    machine.Instrument(failing).FailPackets(zx::hardware::Instrument::kCaptureEndpoint, 20);
    SwitchLog during;
    // The watchdog asks for the restart after its ticks; the engine thread
    // runs it in real time, so the clock waits for it between steps.
    auto engineQuiet = [&] {
        if (StallCount(engine.stallCounter) >= STALL_TICK_LIMIT) return false;
        if (ReadFlag(engine.errorSeen)) return true;  // winding down, or counting ticks
        return ReadFlag(engine.streamsStarted) && InFlight(engine.inPipe.pool) == PrimeTransferCount[8] &&
               InFlight(engine.outPipe.pool) == PrimeTransferCount[8];
    };
    for (int step = 0; step < 600; step++) {
        SwitchLog one = RunAndLog(c, 1, 0, watch);
        during.times.insert(during.times.end(), one.times.begin(), one.times.end());
        during.halves.insert(during.halves.end(), one.halves.begin(), one.halves.end());
        ASSERT_TRUE(EventuallyTrue(engineQuiet)) << "step " << step;
        if (states[failing].size() == 3) break;
    }
    SwitchLog after = RunAndLog(c, 200, 0, watch);
    EXPECT_EQ(states[failing], (std::vector<LONG>{AsioSyncRunning, AsioSyncResync, AsioSyncRunning}))
        << "demoted, then re-synchronised";
    for (int u = 0; u < failing; u++) EXPECT_EQ(states[u], std::vector<LONG>{AsioSyncRunning}) << "unit " << u;
    EXPECT_GE(during.times.size(), 8u) << "the running units publish while the failed one is down";
    ExpectOneSwitchPerHalf(during, 10.0, 0, "through the error", 5.0);
    aligned("after the re-synchronisation");
    ExpectOneSwitchPerHalf(after, 10.0, 200, "after the error");

    EXPECT_TRUE(c.StopAll());
    EXPECT_TRUE(c.ReleaseAll());
    EXPECT_TRUE(c.UnregisterAll());
}

INSTANTIATE_TEST_SUITE_P(TwoAndFour, AsioUnits, testing::Values(2, 4),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Units"; });

// Units on two host controllers whose frame counters differ: with the
// frame offset their cycle times are one clock and they run in step;
// without it they are 50 s apart.
TEST_F(AsioStreaming, UnitsOnDifferentHostControllersUseTheFrameOffset) {
    StreamSetup setup;
    setup.rate = 48000;
    setup.bufSize2 = 8;
    int first = PlugUnit(setup);
    int controller = machine.AddHostController(u"Second", zx::usb::Speed::Full);
    machine.Controller(controller).SetFrameOffset(50000);
    machine.SetUnitOptions([] {
        zx::hardware::Instrument::Options o;
        o.sampleRate = 48000;
        return o;
    }());
    int second = machine.PlugUnitOn(controller);
    ASSERT_EQ(machine.StartStatus(second), STATUS_SUCCESS);
    Device(second).config.sampleRate = 48000;
    machine.Instrument(second).LoopOutputToInput(100);
    AsioClient& c = Client(2);
    ASSERT_TRUE(c.RegisterAll());
    for (ULONG mixed : {1u, 0u}) {
        for (int u = 0; u < 2; u++) EXPECT_EQ(c.Value(u, IOCTL_ASIO_SET_FRAME_OFFSET, mixed), mixed);
        ASSERT_TRUE(c.StartAll(480));
        SwitchLog log = RunAndLog(c, 300);
        CSpinLockGuard guard(&Sync().lock);
        guard.Acquire();
        LONG apart = Session(second).cycleMs - Session(first).cycleMs;
        LONG secondState = Session(second).syncState;
        guard.Release();
        if (mixed) {
            EXPECT_EQ(Session(second).frameOffset - Session(first).frameOffset, 50000);
            EXPECT_LE(apart < 0 ? -apart : apart, 5) << "one clock";
            EXPECT_EQ(SyncStateOf(first), AsioSyncRunning);
            EXPECT_EQ(secondState, AsioSyncRunning);
            ExpectOneSwitchPerHalf(log, 10.0, 300, "mixed controllers");
        } else {
            EXPECT_GE(apart, 49990) << "frame numbers of different controllers";
        }
        EXPECT_TRUE(c.StopAll());
        EXPECT_TRUE(c.ReleaseAll());
    }
    EXPECT_TRUE(c.UnregisterAll());
}

// The unit goes while it streams: its unit event is set, the held request
// completes, and no cycle touches the block afterwards.
TEST_F(AsioStreaming, RemovalWhileStreaming) {
    StreamSetup setup;
    int unit = PlugUnit(setup);
    AsioClient& c = Client(1);
    ASSERT_TRUE(c.RegisterAll());
    ASSERT_TRUE(c.StartAll(256));
    RunAndLog(c, 100);
    ASSERT_EQ(SyncStateOf(unit), AsioSyncRunning);
    machine.UnplugUnit(unit);
    EXPECT_TRUE(Signalled(c.units[0].unitEvent));
    EXPECT_EQ(WaitForSingleObject(c.units[0].held.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(c.HeldStatus(0), STATUS_SUCCESS);
    UCHAR* block = c.units[0].Block();
    memset(block, 0x77, AsioBlockBytes(256, 4));
    zx::clock::AdvanceMs(100);
    for (ULONG i = 0; i < AsioBlockBytes(256, 4); i++) ASSERT_EQ(block[i], 0x77) << "byte " << i;
    // The handle still answers from what the removal left.
    EXPECT_EQ(c.SwitchTime(0, 1000).callerNowMs, 1000u);
    EXPECT_TRUE(c.StopAll());
    EXPECT_TRUE(c.ReleaseAll());
    EXPECT_TRUE(c.UnregisterAll());
}

// Each way the system ends a held request: CancelIoEx, the end of the
// thread that sent it, the close of its handle. Each completes it once,
// with STATUS_CANCELLED, after the session has left the bus.
TEST_F(AsioStreaming, CancellationThreadExitAndHandleCloseEndTheHeldRequestOnce) {
    enum class End { CancelIoEx, ThreadExit, HandleClose };
    for (End end : {End::CancelIoEx, End::ThreadExit, End::HandleClose}) {
        const char* what = end == End::CancelIoEx ? "CancelIoEx" : end == End::ThreadExit ? "thread exit" : "close";
        int unit = PlugUnit({});
        AsioClient& c = Client(1);
        // With a thread's end, that thread lends the block and starts the
        // unit, then ends on a sign.
        struct Lender {
            AsioClient* client;
            HANDLE go;
        } lender{&c, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        HANDLE thread = nullptr;
        if (end == End::ThreadExit) {
            thread = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    auto* l = static_cast<Lender*>(p);
                    StreamStartRecord start{};
                    bool ok = l->client->Lend(0, 256, 8192) &&
                              l->client->Send(0, IOCTL_ASIO_START, &start, sizeof start) && l->client->StartMaster();
                    WaitForSingleObject(l->go, INFINITE);
                    return ok ? 0 : 1;
                },
                &lender, 0, nullptr);
            ASSERT_TRUE(EventuallyTrue([&] { return RegisteredOnBus(unit) == 1; })) << what;
        } else {
            ASSERT_TRUE(c.Lend(0, 256, 8192)) << what;
            StreamStartRecord start{};
            ASSERT_TRUE(c.Send(0, IOCTL_ASIO_START, &start, sizeof start)) << what;
            ASSERT_TRUE(c.StartMaster());
        }
        ASSERT_TRUE(EventuallyTrue([&] { return SyncStarted() == 1; })) << what;
        RunAndLog(c, 50);
        ASSERT_EQ(SyncStateOf(unit), AsioSyncRunning) << what;
        if (end == End::ThreadExit) {
            SetEvent(lender.go);
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            DWORD code = 1;
            EXPECT_TRUE(GetExitCodeThread(thread, &code));
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(WaitForSingleObject(c.units[0].held.hEvent, 0), WAIT_OBJECT_0)
                << "the thread's end waits for its cancelled request";
            CloseHandle(thread);
        }
        CloseHandle(lender.go);
        if (end == End::CancelIoEx) {
            EXPECT_TRUE(CancelIoEx(c.units[0].device, &c.units[0].held)) << what;
        }
        if (end == End::HandleClose) {
            EXPECT_TRUE(CloseHandle(c.units[0].device));
            c.units[0].device = INVALID_HANDLE_VALUE;
        }
        EXPECT_EQ(WaitForSingleObject(c.units[0].held.hEvent, INFINITE), WAIT_OBJECT_0) << what;
        EXPECT_EQ(c.HeldStatus(0), STATUS_CANCELLED) << what;
        zx::io::FlushDeferredWork();
        EXPECT_EQ(Session(unit).heldRequest, nullptr) << what;
        EXPECT_EQ(Session(unit).registration.registered, 0u) << what << ": off the bus";
        EXPECT_EQ(SyncStateOf(unit), AsioSyncIdle) << what;
        EXPECT_EQ(Engine(unit).runningMode, 0) << what << ": the engine stopped with its last client";
        UCHAR* block = c.units[0].Block();
        memset(block, 0x77, 8192);
        zx::clock::AdvanceMs(50);
        for (ULONG i = 0; i < 8192; i++) ASSERT_EQ(block[i], 0x77) << what << ", byte " << i;
        if (end != End::HandleClose) {
            // The session serves the next buffer.
            ASSERT_TRUE(c.Lend(0, 256, 8192)) << what;
            EXPECT_TRUE(c.ReleaseAll());
            EXPECT_EQ(c.HeldStatus(0), STATUS_SUCCESS) << what;
        }
        StreamStopRecord master{0, 1, 0};
        if (end != End::HandleClose) c.Send(0, IOCTL_ASIO_STOP, &master, sizeof master);
        client.reset();
        machine.RemoveUnit(unit);
    }
}

}  // namespace
}  // namespace zx::test
