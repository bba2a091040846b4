// The ASIO session and the sync state on their own, without a unit: the
// shared block's layout and sample conversions, the half crossing and its
// back-dated time, the sync step's alignment arithmetic, and the publish
// rule across sessions with demotion.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "asio_session/asio_session.h"
#include "settings/device_config.h"
#include "zx/clock.h"

namespace zx::test {
namespace {

class TestConfig final : public CDeviceConfig {};

// A session on a bus of its own, with its sync state, as a unit would bind
// it; no engine behind the bus.
struct SessionRig {
    explicit SessionRig(ULONG rate = 44100, bool wide = true) {
        record = SettingsRecord{};
        record.wideSamples = wide ? 1 : 0;
        config.settings = &record;
        config.sampleRate = rate;
        config.owner = nullptr;
        bus = std::make_unique<CChannelBus>();
        bus->Init(nullptr, nullptr);
        session = std::make_unique<CAsioSession>();
    }
    CAsioSession& Bind(CSharedSyncState& sync, LONG index) {
        session->Init(bus.get(), &config);
        session->Bind(&sync, index, nullptr);
        return *session;
    }
    // Bound, with a block of N frames a half laid out and the position at
    // its start value.
    CAsioSession& Laid(CSharedSyncState& sync, LONG index, LONG frames) {
        Bind(sync, index);
        block.assign(size_t(8) * frames * 4, 0);
        session->LayoutBuffers(block.data(), frames);
        session->InitPosition();
        return *session;
    }
    SettingsRecord record;
    std::vector<UCHAR> block;
    TestConfig config;
    std::unique_ptr<CChannelBus> bus;
    std::unique_ptr<CAsioSession> session;
};

struct SyncRig {
    SyncRig() { sync.Init(); }
    CSharedSyncState sync;
};

class AsioSessionUnit : public testing::Test {
protected:
    void SetUp() override {
        zx::clock::ResetForTest();
        zx::clock::AdvanceMs(10000);
    }
    void TearDown() override { zx::clock::ResetForTest(); }
};

TEST_F(AsioSessionUnit, BlockLayoutForBothSampleWidths) {
    struct Case {
        bool wide;
        ULONG frames;
        size_t channel1Half0, channel2Half1, end;
    } cases[] = {
        {true, 64, 512, 1280, 2048},
        {false, 64, 256, 640, 1024},
        {true, 256, 2048, 5120, 8192},
    };
    for (const auto& c : cases) {
        SyncRig s;
        SessionRig rig(44100, c.wide);
        CAsioSession& session = rig.Bind(s.sync, 0);
        std::vector<UCHAR> block(c.end + 16, 0xEE);
        session.LayoutBuffers(block.data(), LONG(c.frames));
        session.ClearBuffers();
        const ULONG S = c.wide ? 4 : 2;
        EXPECT_EQ(size_t(session.nodes[1].ringStart - block.data()), c.channel1Half0) << c.wide << " " << c.frames;
        EXPECT_EQ(size_t(session.nodes[2].ringStart + c.frames * S - block.data()), c.channel2Half1);
        EXPECT_EQ(size_t(session.nodes[3].ringEnd - block.data()), c.end);
        EXPECT_EQ(session.nodes[0].bytesPerSample, S);
        EXPECT_EQ(session.totalFrames, 2 * c.frames);
        for (size_t i = 0; i < block.size(); i++)
            ASSERT_EQ(block[i], i < c.end ? 0 : 0xEE) << "byte " << i << " of the case " << c.wide << " " << c.frames;
        // The rings follow each other: capture 0, capture 1, render 0, render 1.
        for (int n = 0; n < 4; n++)
            EXPECT_EQ(size_t(session.nodes[n].ringStart - block.data()), size_t(n) * 2 * c.frames * S);
    }
}

// Device sample 0x123456 is captured as 0x12345600 (wide) or 0x1234; a
// stored value is played as its upper 24 bits (wide) or shifted left by 8.
TEST_F(AsioSessionUnit, SampleConversionsOfBothWidths) {
    struct Case {
        bool wide;
        uint32_t stored;       // what a capture stores, and what a render reads
        int32_t played;        // the accumulator value of that stored sample
    } cases[] = {
        {true, 0x12345600u, 0x123456},
        {false, 0x1234u, 0x123400},
    };
    for (const auto& c : cases) {
        SyncRig s;
        SessionRig rig(44100, c.wide);
        CAsioSession& session = rig.Bind(s.sync, 0);
        std::vector<UCHAR> block(8 * 4 * 4, 0);
        session.LayoutBuffers(block.data(), 4);
        CAsioSlotNode& capture = session.nodes[0];
        capture.active = 1;
        capture.cursor = capture.ringStart;
        const UCHAR device[6] = {0x56, 0x34, 0x12, 0, 0, 0};
        capture.Capture(device, 1, 6);
        uint32_t stored = 0;
        memcpy(&stored, capture.ringStart, capture.bytesPerSample);
        EXPECT_EQ(stored, c.stored) << (c.wide ? "wide" : "narrow");
        EXPECT_EQ(capture.cursor, capture.ringStart + capture.bytesPerSample) << "the cursor stays after it";

        CAsioSlotNode& render = session.nodes[2];
        uint32_t value = c.wide ? c.stored | 0xAB : c.stored;  // the lowest byte of a wide sample is ignored
        memcpy(render.ringStart, &value, render.bytesPerSample);
        render.active = 1;
        render.cursor = render.ringStart;
        LONG accumulator[1] = {0};
        EXPECT_EQ(render.RenderFirst(accumulator, 1), 1);
        EXPECT_EQ(accumulator[0], c.played) << (c.wide ? "wide" : "narrow");
        render.RenderMix(accumulator, 1);
        EXPECT_EQ(accumulator[0], 2 * c.played);
        render.active = 0;
        EXPECT_EQ(render.RenderFirst(accumulator, 1), 0) << "an inactive node gives nothing";
    }
}

// N = 256 at 44,100 Hz advancing 44 or 45 frames a cycle from N: the first
// crossing comes when the position wraps past 512 to below 256, into half 0,
// back-dated by position / 44 ms.
TEST_F(AsioSessionUnit, HalfCrossingIsBackDated) {
    SyncRig s;
    SessionRig rig;
    CAsioSession& session = rig.Laid(s.sync, 0, 256);
    EXPECT_EQ(session.position, 256u);
    EXPECT_EQ(session.switchHalf, 1u);
    EXPECT_EQ(session.framesPerMs, 44);
    const ULONG now = AsioNowMs();
    ULONG cycles = 0;
    for (;;) {
        ULONG previous = session.position;
        ULONG crossed = session.AdvancePosition(cycles++ % 2 ? 45 : 44);
        if (!crossed) {
            ASSERT_GE(session.position, 256u) << "no crossing while in half 1";
            continue;
        }
        EXPECT_GT(previous + 45, 512u) << "the crossing is the wrap past 512";
        EXPECT_LT(session.position, 256u);
        EXPECT_EQ(session.switchHalf, 0u);
        EXPECT_EQ(session.switchMs, now - session.position / 44);
        break;
    }
    // Into half 1 again, back-dated by the frames past 256.
    while (!session.AdvancePosition(44)) {
    }
    EXPECT_EQ(session.switchHalf, 1u);
    EXPECT_EQ(session.switchMs, now - (session.position - 256) / 44);
    // A long cycle: 58 frames into half 0 are one ms back.
    session.SetPosition(480);
    EXPECT_EQ(session.AdvancePosition(90), 1u);
    EXPECT_EQ(session.position, 58u);
    EXPECT_EQ(session.switchMs, now - 1);
}

// The sync step's alignment: re-synchronising from a running unit (ahead
// and behind it, wrapping within the ring), and the jump to the reference
// time of a start together.
TEST_F(AsioSessionUnit, SyncStepAlignsByCycleTimes) {
    struct Case {
        const char* what;
        LONG referenceMs, referencePosition, ownMs;
        ULONG expected;  // N = 256, ring 512, 44 frames per ms
    } cases[] = {
        {"3 ms behind the reference's cycle", 1000, 100, 1003, 232},
        {"ahead past the ring's end", 1000, 500, 1003, (500 + 132) % 512},
        {"behind the reference: whole rings added", 1000, 20, 997, 20 + 512 - 132},
        {"far behind", 1000, 0, 950, (512 * 5 - 50 * 44) % 512},
    };
    for (const auto& c : cases) {
        SyncRig s;
        SessionRig a, b;
        CAsioSession& running = a.Laid(s.sync, 0, 256);
        CAsioSession& resync = b.Laid(s.sync, 1, 256);
        s.sync.sessions[0] = &running;
        s.sync.sessions[1] = &resync;
        running.syncState = AsioSyncRunning;
        running.cycleMs = c.referenceMs;
        running.positionAtCycle = c.referencePosition;
        resync.syncState = AsioSyncResync;
        b.bus->cycleStamp = ULONG(c.ownMs);
        resync.SyncStep();
        EXPECT_EQ(resync.syncState, AsioSyncRunning) << c.what;
        EXPECT_EQ(resync.position, c.expected) << c.what;
        EXPECT_EQ(resync.positionAtCycle, LONG(c.expected)) << c.what;
        EXPECT_EQ(resync.switchHalf, c.expected >= 256 ? 1u : 0u) << c.what;
    }

    // A started unit before the master start: nothing happens.
    SyncRig s;
    SessionRig rig;
    CAsioSession& session = rig.Laid(s.sync, 0, 256);
    s.sync.sessions[0] = &session;
    session.syncState = AsioSyncStarted;
    session.positionAtCycle = -7;
    rig.bus->cycleStamp = 5000;
    session.SyncStep();
    EXPECT_EQ(session.syncState, AsioSyncStarted);
    EXPECT_EQ(session.positionAtCycle, -7) << "nothing recorded";
    // Armed with a reference time long past: the jump wraps within the ring.
    s.sync.started = 1;
    s.sync.allReady = 1;
    s.sync.baseMs = 4900;
    session.SyncStep();
    EXPECT_EQ(session.syncState, AsioSyncRunning);
    EXPECT_EQ(session.position, (256u + 100 * 44) % 512);
}

// Two units started together: each passes state 3; the first to find all
// ready is the reference, and the other, at its first cycle not before the
// reference time, stands where the reference has got to by then.
TEST_F(AsioSessionUnit, UnitsStartedTogetherMeetAtOnePosition) {
    SyncRig s;
    SessionRig a(48000), b(48000);
    CAsioSession& first = a.Laid(s.sync, 0, 256);
    CAsioSession& second = b.Laid(s.sync, 1, 256);
    for (CAsioSession* session : {&first, &second}) session->syncState = AsioSyncStarted;
    s.sync.sessions[0] = &first;
    s.sync.sessions[1] = &second;
    s.sync.started = 1;
    auto cycle = [](SessionRig& rig, CAsioSession& session, ULONG stamp, ULONG frames) {
        rig.bus->cycleStamp = stamp;
        session.SyncStep();
        session.Advance(frames);
    };
    cycle(a, first, 100, 96);
    EXPECT_EQ(first.syncState, AsioSyncWaiting);
    cycle(b, second, 101, 96);
    EXPECT_EQ(second.syncState, AsioSyncWaiting);
    cycle(a, first, 102, 96);
    EXPECT_EQ(first.syncState, AsioSyncRunning);
    EXPECT_EQ(s.sync.allReady, 1u);
    EXPECT_EQ(s.sync.baseMs, 102);
    EXPECT_EQ(first.positionAtCycle, 256);
    cycle(a, first, 104, 96);
    // The second unit's cycle at 103: one ms after the reference's start.
    cycle(b, second, 103, 96);
    EXPECT_EQ(second.syncState, AsioSyncRunning);
    EXPECT_EQ(second.positionAtCycle, 256 + 48);
    EXPECT_EQ(LONG(first.positionAtCycle) - second.positionAtCycle, (first.cycleMs - second.cycleMs) * 48);
}

// The publish rule: a half is published once every running session has
// crossed into it, with the last one's switch time, setting the period
// event once; sessions not running do not hold it back; a demotion lets
// the others publish at once.
TEST_F(AsioSessionUnit, PublishWaitsForEveryRunningUnit) {
    SyncRig s;
    SessionRig a, b, c;
    CAsioSession* sessions[] = {&a.Bind(s.sync, 0), &b.Bind(s.sync, 1), &c.Bind(s.sync, 2)};
    for (int i = 0; i < 3; i++) {
        s.sync.sessions[i] = sessions[i];
        sessions[i]->syncState = AsioSyncRunning;
        sessions[i]->switchHalf = 1;
    }
    sessions[2]->syncState = AsioSyncWaiting;  // not running: no say
    sessions[2]->switchHalf = 0;
    KEVENT period;
    KeInitializeEvent(&period, NotificationEvent, FALSE);
    s.sync.periodEvent = &period;
    s.sync.publishedHalf = 1;
    s.sync.publishedMs = 1;
    auto sets = [&] {
        LONG state = KeReadStateEvent(&period);
        KeClearEvent(&period);
        return state;
    };
    auto cross = [&](CAsioSession* session, ULONG half, ULONG ms) {
        session->switchHalf = half;
        session->switchMs = ms;
        CSpinLockGuard guard(&s.sync.lock);
        guard.Acquire();
        s.sync.Publish(half, ms);
    };
    cross(sessions[0], 0, 500);
    EXPECT_EQ(s.sync.publishedHalf, 1u) << "held until the second running unit crosses";
    EXPECT_EQ(sets(), 0);
    cross(sessions[1], 0, 503);
    EXPECT_EQ(s.sync.publishedHalf, 0u);
    EXPECT_EQ(s.sync.publishedMs, 503u) << "the last unit's switch time";
    EXPECT_EQ(sets(), 1);
    cross(sessions[1], 0, 504);
    EXPECT_EQ(s.sync.publishedMs, 503u) << "the published half again: nothing new";
    EXPECT_EQ(sets(), 0);

    // The first unit crosses into half 1; the second unit's transfer fails:
    // demoted, it no longer holds the publish back.
    cross(sessions[0], 1, 520);
    EXPECT_EQ(sets(), 0);
    s.sync.DemoteDevice(sessions[1]);
    EXPECT_EQ(sessions[1]->syncState, AsioSyncResync);
    EXPECT_EQ(s.sync.publishedHalf, 1u);
    EXPECT_EQ(s.sync.publishedMs, 520u);
    EXPECT_EQ(sets(), 1);
    s.sync.DemoteDevice(sessions[2]);
    EXPECT_EQ(sessions[2]->syncState, AsioSyncResync) << "a waiting unit is demoted too";
    s.sync.DemoteDevice(sessions[2]);
    EXPECT_EQ(sets(), 0);
    s.sync.periodEvent = nullptr;
}

}  // namespace
}  // namespace zx::test
