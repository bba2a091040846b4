// The IRP-queue streams playing and recording on a unit whose output is
// looped to its input: the render requests played in order and completed
// by their played position, the capture requests filled in order, the
// sample-exact round trip in the formats' widths and channel counts (mono
// capture averaging both channels, mono render on both); pause, reset,
// positions corrected by time and the latency trims.
#include "streams/stream_fixture.h"

#include <climits>

#include "settings/rate_tables.h"
#include "settings/settings_store.h"

namespace zx::test {
namespace {

using StreamStreaming = StreamUserMode;

// Sample i of channel c at the format's width, never 0.
int32_t ClientSample(int channel, size_t i, WORD width) {
    int32_t s = Sample24(channel, i);
    return width == 2 ? (s >> 8) | 1 : s;
}

void PutSample(UCHAR* at, int32_t v, WORD width) {
    for (WORD b = 0; b < width; b++) at[b] = UCHAR(uint32_t(v) >> (8 * b));
}

int32_t GetSample(const UCHAR* at, WORD width) {
    uint32_t u = 0;
    for (WORD b = 0; b < width; b++) u |= uint32_t(at[b]) << (8 * b);
    if (width < 4 && (u >> (8 * width - 1)) & 1) u |= ~0u << (8 * width);
    return int32_t(u);
}

struct LoopCase {
    PcmFormat render;
    PcmFormat capture;
    const char* name;
    // The captured sample of a channel for render frame i.
    int32_t (*expected)(int channel, size_t i);
};

const LoopCase kLoopCases[] = {
    {Pcm(2, 3), Pcm(2, 3), "24-bit stereo both ways", [](int c, size_t i) { return ClientSample(c, i, 3); }},
    {Pcm(2, 3), Pcm(1, 4), "mono 32-bit capture of 24-bit stereo",
     [](int, size_t i) {
         return int32_t((int64_t(ClientSample(0, i, 3)) * 256 + int64_t(ClientSample(1, i, 3)) * 256) >> 1);
     }},
    {Pcm(1, 2), Pcm(2, 2), "mono 16-bit render on both channels", [](int, size_t i) { return ClientSample(0, i, 2); }},
};

TEST_F(StreamStreaming, RenderAndCaptureStreamsLoopBackSampleExact) {
    for (const auto& lc : kLoopCases) {
        int unit = PlugUnit({});
        StreamUserClient& c = Client();
        // Capture runs first, so that what it records begins with silence.
        ASSERT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, lc.capture), STATUS_SUCCESS) << lc.name;
        ASSERT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RUN), STATUS_SUCCESS) << lc.name;

        const ULONG frames = 441;
        const WORD rw = lc.render.format.nBlockAlign / lc.render.format.nChannels;
        const WORD cw = lc.capture.format.nBlockAlign / lc.capture.format.nChannels;
        std::vector<QueuedBuffer*> render, capture;
        for (int k = 0; k < 16; k++) {
            QueuedBuffer& b = NewBuffer();
            ASSERT_EQ(c.Queue(IOCTL_CAPTURE_STREAM_QUEUE, b, frames * lc.capture.format.nBlockAlign, 100 + k),
                      STATUS_PENDING) << lc.name;
            capture.push_back(&b);
        }
        RunMs(20);
        ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, lc.render), STATUS_SUCCESS) << lc.name;
        // Stereo streams take both channels in one pass, mono ones channel by
        // channel.
        EXPECT_EQ(Streams(unit).capture.nodes[0].partner != nullptr, lc.capture.format.nChannels == 2) << lc.name;
        EXPECT_EQ(Streams(unit).render.nodes[0].partner != nullptr, lc.render.format.nChannels == 2) << lc.name;
        for (int k = 0; k < 8; k++) {
            QueuedBuffer& b = NewBuffer();
            b.data.resize(frames * lc.render.format.nBlockAlign);
            for (ULONG j = 0; j < frames; j++)
                for (int ch = 0; ch < lc.render.format.nChannels; ch++)
                    PutSample(&b.data[j * lc.render.format.nBlockAlign + ch * rw], ClientSample(ch, k * frames + j, rw), rw);
            ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, b, ULONG(b.data.size())), STATUS_PENDING) << lc.name;
            render.push_back(&b);
        }

        ULONGLONG playedBytes = 0;  // the data of the completed render requests
        for (int ms = 0; ms < 300; ms++) {
            RunMs(1);
            ULONGLONG position = c.Position(IOCTL_RENDER_STREAM_GET_POSITION);
            ULONGLONG done = 0;
            bool gap = false;
            for (auto* b : render) {
                if (!b->Done()) {
                    gap = true;
                    continue;
                }
                EXPECT_FALSE(gap) << lc.name << ": completed in order";
                EXPECT_EQ(b->Status(), STATUS_SUCCESS) << lc.name;
                done += b->data.size();
            }
            EXPECT_LE(done, position) << lc.name << ": completed only once heard, at " << ms << " ms";
            playedBytes = done;
            bool captureGap = false;
            for (auto* b : capture) {
                if (!b->Done()) captureGap = true;
                else EXPECT_FALSE(captureGap) << lc.name << ": filled in order";
            }
        }
        EXPECT_EQ(playedBytes, 8ull * frames * lc.render.format.nBlockAlign) << lc.name;
        EXPECT_EQ(c.Position(IOCTL_CAPTURE_STREAM_GET_POSITION), 16ull * frames * lc.capture.format.nBlockAlign)
            << lc.name << ": every capture request filled";

        std::vector<UCHAR> recorded;
        for (auto* b : capture) {
            EXPECT_EQ(b->Status(), STATUS_SUCCESS) << lc.name;
            recorded.insert(recorded.end(), b->data.begin(), b->data.end());
        }
        const ULONG align = lc.capture.format.nBlockAlign;
        size_t first = 0;
        while (first * align < recorded.size() && GetSample(&recorded[first * align], cw) == 0) first++;
        EXPECT_GE(first, 100u) << lc.name << ": the loop's delay comes first, silent";
        size_t mismatches = 0;
        for (size_t i = 0; i < 8 * frames; i++) {
            ASSERT_LT((first + i + 1) * align, recorded.size() + 1) << lc.name;
            for (int ch = 0; ch < lc.capture.format.nChannels; ch++)
                if (GetSample(&recorded[(first + i) * align + ch * cw], cw) != lc.expected(ch, i) && mismatches++ < 3)
                    ADD_FAILURE() << lc.name << ": frame " << i << " channel " << ch;
        }
        EXPECT_EQ(mismatches, 0u) << lc.name;
        // The render queue ran dry in the middle of a cycle: silence after it.
        for (size_t i = 8 * frames; i < 8 * frames + 200 && (first + i + 1) * align <= recorded.size(); i++)
            for (int ch = 0; ch < lc.capture.format.nChannels; ch++)
                ASSERT_EQ(GetSample(&recorded[(first + i) * align + ch * cw], cw), 0) << lc.name << ": frame " << i;
        EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_STOP), STATUS_SUCCESS);
        EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_STOP), STATUS_SUCCESS);
        clients.clear();
        buffers.clear();
        machine.RemoveUnit(unit);
    }
}

// The latency figures each start takes from the settings in force and the
// trims, and the played position: the bytes played out of requests less
// the output latency, less the part of the transfer period that has not yet
// elapsed, never going back.
TEST_F(StreamStreaming, PositionsAreCorrectedByTimeAndTheTrims) {
    struct TrimCase {
        ULONG trimA;
        LONG trimAMs;
        ULONG trimB;
        LONG trimBMs;
        LONG renderLatencyBytes;
        LONG captureLatencyFrames;
    } cases[] = {
        // 44.1 kHz, bufSize2 5: 8 ms primed, 2 ms per transfer, columns 3 and 4 of 3 and 0.
        {0, 0, 0, 0, 0, 0},
        {1, 0, 1, 0, 265 * 4, 485},   // 6 ms of render, 11 ms of capture
        {1, 2, 1, 5, 176 * 4, 265},   // less the trims
        {1, 50, 1, 50, 0, 0},         // never below 0
    };
    for (const auto& t : cases) {
        int unit = PlugUnit({});
        SettingsRecord& s = SettingsStore()->current;
        s.trimAEnabled = t.trimA;
        s.trimAMs = t.trimAMs;
        s.trimBEnabled = t.trimB;
        s.trimBMs = t.trimBMs;
        StreamUserClient& c = Client();
        ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
        ASSERT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
        CIrpRenderStream& render = Streams(unit).render;
        EXPECT_EQ(render.format.renderLatencyBytes, t.renderLatencyBytes) << t.trimAMs;
        EXPECT_EQ(Streams(unit).capture.format.captureLatencyFrames, t.captureLatencyFrames) << t.trimBMs;
        EXPECT_EQ(render.format.bytesPerMs, 44 * 4);
        EXPECT_EQ(render.format.msPerTransfer, 2);
        ASSERT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS) << "the reset takes the latency";
        QueuedBuffer& b = NewBuffer();
        ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, b, 44100 * 4), STATUS_PENDING);
        ULONGLONG last = 0;
        bool sawCorrection = false;
        for (int ms = 0; ms < 100; ms++) {
            RunMs(1);
            LONGLONG before;
            {
                CSpinLockGuard guard(&render.tracker.lock);
                guard.Acquire();
                before = render.tracker.counter;
            }
            ULONGLONG position = c.Position(IOCTL_RENDER_STREAM_GET_POSITION);
            EXPECT_GE(position, last) << t.trimAMs << ": never back, at " << ms;
            LONGLONG heard = before - t.renderLatencyBytes;
            if (heard > 0) {
                EXPECT_LE(LONGLONG(position), heard) << t.trimAMs << " at " << ms;
                EXPECT_GE(LONGLONG(position), heard - 2 * 44 * 4) << t.trimAMs << " at " << ms;
                if (LONGLONG(position) < heard) sawCorrection = true;
            }
            last = position;
        }
        EXPECT_TRUE(sawCorrection) << t.trimAMs << ": within a transfer period the position lags the bytes played";
        EXPECT_GT(last, 0u);
        EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
        EXPECT_EQ(b.Status(), STATUS_SUCCESS);
        EXPECT_EQ(c.Position(IOCTL_RENDER_STREAM_GET_POSITION), 0u) << "the reset starts the position again";
        clients.clear();
        buffers.clear();
        machine.RemoveUnit(unit);
    }
}

// Right after a start, with no reset, a render request completes only once
// its last frame has been heard: the bytes played out of requests less the
// output latency (6 ms, 265 frames, at the default settings) have reached
// its end.
TEST_F(StreamStreaming, RenderRequestsAfterAStartCompleteOnlyOnceHeard) {
    int unit = PlugUnit({});
    StreamUserClient& c = Client();
    ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
    CIrpRenderStream& render = Streams(unit).render;
    const LONG latency = render.format.renderLatencyBytes;
    ASSERT_EQ(latency, 265 * 4);
    QueuedBuffer& first = NewBuffer();
    QueuedBuffer& second = NewBuffer();
    QueuedBuffer& longer = NewBuffer();  // keeps the queue from running dry
    ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, first, 44 * 4), STATUS_PENDING);
    ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, second, 44 * 4), STATUS_PENDING);
    ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, longer, 44100 * 4), STATUS_PENDING);
    // The bytes played out when each request was first seen complete.
    LONGLONG playedAt[2] = {-1, -1};
    QueuedBuffer* requests[2] = {&first, &second};
    for (int ms = 0; ms < 50 && playedAt[1] < 0; ms++) {
        RunMs(1);
        CSpinLockGuard guard(&render.tracker.lock);
        guard.Acquire();
        for (int k = 0; k < 2; k++)
            if (playedAt[k] < 0 && requests[k]->Done()) playedAt[k] = render.tracker.counter;
    }
    EXPECT_GE(playedAt[0] - latency, 44 * 4) << "the first request";
    EXPECT_GE(playedAt[1] - latency, 2 * 44 * 4) << "the second request";
    EXPECT_EQ(first.Status(), STATUS_SUCCESS);
    EXPECT_EQ(second.Status(), STATUS_SUCCESS);
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
    EXPECT_EQ(longer.Status(), STATUS_SUCCESS);
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_STOP), STATUS_SUCCESS);
}

// Trims written through the control device, however extreme, are limited to
// the level's primed time (8 ms at level 5): the streams start with sane
// latencies and their requests complete within a few transfer periods.
TEST_F(StreamStreaming, ExtremeTrimsWrittenByAClientLeaveTheStreamsCompleting) {
    const struct {
        LONG trim;
        LONG stored;
    } cases[] = {{INT_MIN, -8}, {INT_MAX, 8}, {-1000000, -8}};
    for (const auto& t : cases) {
        int unit = PlugUnit({});
        StreamUserClient& c = Client();
        SettingsBuffer settings{};
        ASSERT_EQ(c.Send(IOCTL_GET_SETTINGS, &settings, sizeof settings), STATUS_SUCCESS);
        settings.record.trimAEnabled = 1;
        settings.record.trimAMs = t.trim;
        settings.record.trimBEnabled = 1;
        settings.record.trimBMs = t.trim;
        ASSERT_EQ(c.Send(IOCTL_SET_SETTINGS, &settings, sizeof settings), STATUS_SUCCESS);
        ASSERT_EQ(c.Send(IOCTL_GET_SETTINGS, &settings, sizeof settings), STATUS_SUCCESS);
        EXPECT_EQ(settings.record.trimAMs, t.stored) << t.trim;
        EXPECT_EQ(settings.record.trimBMs, t.stored) << t.trim;

        ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS) << t.trim;
        ASSERT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS) << t.trim;
        // 6 ms less the trim of render latency, 11 ms less the trim of capture.
        const LONG renderMs = 6 - t.stored < 0 ? 0 : 6 - t.stored;
        EXPECT_EQ(Streams(unit).render.format.renderLatencyBytes, (renderMs * 44100 + 500) / 1000 * 4) << t.trim;
        EXPECT_EQ(Streams(unit).capture.format.captureLatencyFrames, ((11 - t.stored) * 44100 + 500) / 1000) << t.trim;
        ASSERT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS) << "the reset takes the latency";
        ASSERT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RUN), STATUS_SUCCESS);
        QueuedBuffer& played = NewBuffer();
        QueuedBuffer& recorded = NewBuffer();
        ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, played, 10 * 44 * 4), STATUS_PENDING);
        ASSERT_EQ(c.Queue(IOCTL_CAPTURE_STREAM_QUEUE, recorded, 10 * 44 * 4), STATUS_PENDING);
        for (int ms = 0; ms < 100 && !(played.Done() && recorded.Done()); ms++) RunMs(1);
        EXPECT_EQ(played.Status(), STATUS_SUCCESS) << t.trim << ": 10 ms of audio heard within 100 ms";
        EXPECT_EQ(recorded.Status(), STATUS_SUCCESS) << t.trim;
        EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_STOP), STATUS_SUCCESS);
        EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_STOP), STATUS_SUCCESS);
        clients.clear();
        buffers.clear();
        machine.RemoveUnit(unit);
    }
}

// Pause completes every render request whose data has left the queue, even
// before it has been heard; run goes on; reset completes the rest.
TEST_F(StreamStreaming, RenderPauseCompletesWhatHasBeenPlayedOutAndResetTheRest) {
    int unit = PlugUnit({});
    SettingsStore()->current.trimAEnabled = 1;  // 6 ms of output latency
    SettingsStore()->current.trimAMs = 0;
    StreamUserClient& c = Client();
    ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
    ASSERT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
    QueuedBuffer& short1 = NewBuffer();
    QueuedBuffer& short2 = NewBuffer();
    QueuedBuffer& longer = NewBuffer();
    ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, short1, 44 * 4), STATUS_PENDING);
    ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, short2, 44 * 4), STATUS_PENDING);
    ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, longer, 44100 * 4), STATUS_PENDING);
    CIrpRenderStream& render = Streams(unit).render;
    ASSERT_TRUE([&] {
        for (int ms = 0; ms < 100; ms++) {
            RunMs(1);
            CSpinLockGuard guard(&render.tracker.lock);
            guard.Acquire();
            if (render.tracker.counter >= 2 * 44 * 4) return true;
        }
        return false;
    }()) << "both short requests played out";
    EXPECT_FALSE(short2.Done()) << "not heard yet: the output latency is 6 ms";
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(short1.Status(), STATUS_SUCCESS);
    EXPECT_EQ(short2.Status(), STATUS_SUCCESS);
    EXPECT_FALSE(longer.Done());
    const ULONGLONG paused = c.Position(IOCTL_RENDER_STREAM_GET_POSITION);
    EXPECT_GE(paused, 2u * 44 * 4) << "while paused the position is what was played out";
    RunMs(20);
    EXPECT_EQ(c.Position(IOCTL_RENDER_STREAM_GET_POSITION), paused) << "nothing plays while paused";
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RUN), STATUS_SUCCESS);
    RunMs(20);
    EXPECT_GT(c.Position(IOCTL_RENDER_STREAM_GET_POSITION), paused);
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
    EXPECT_EQ(longer.Status(), STATUS_SUCCESS);
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_STOP), STATUS_SUCCESS);
}

// A capture request of 1,764 bytes in 4-byte frames completes after 441
// frames; a pause hands back the tag and the bytes written into the request
// in hand and completes it.
TEST_F(StreamStreaming, CaptureRequestsFillInOrderAndPauseHandsBackTheOneInHand) {
    int unit = PlugUnit({});
    StreamUserClient& c = Client();
    ASSERT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
    QueuedBuffer& small = NewBuffer();
    QueuedBuffer& big = NewBuffer();
    ASSERT_EQ(c.Queue(IOCTL_CAPTURE_STREAM_QUEUE, small, 1764, 11), STATUS_PENDING);
    ASSERT_EQ(c.Queue(IOCTL_CAPTURE_STREAM_QUEUE, big, 44100 * 4, 77), STATUS_PENDING);
    RunMs(30);
    EXPECT_FALSE(small.Done()) << "nothing is filled before the run";
    EXPECT_EQ(c.Position(IOCTL_CAPTURE_STREAM_GET_POSITION), 0u);
    ASSERT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Streams(unit).capture.skipCount, ComputeStartOffset(&Device(unit).config));
    for (int ms = 0; ms < 100 && !small.Done(); ms++) RunMs(1);
    ASSERT_EQ(small.Status(), STATUS_SUCCESS);
    RunMs(7);
    CapturePauseRecord pause{};
    ASSERT_EQ(c.Send(IOCTL_CAPTURE_STREAM_PAUSE, &pause, sizeof pause), STATUS_SUCCESS);
    EXPECT_EQ(pause.tag, 77u);
    EXPECT_GT(pause.bytesFilled, 0u);
    EXPECT_EQ(pause.bytesFilled % 4, 0u);
    EXPECT_EQ(c.Position(IOCTL_CAPTURE_STREAM_GET_POSITION), 1764u + pause.bytesFilled);
    EXPECT_EQ(big.Status(), STATUS_SUCCESS);
    CapturePauseRecord empty{};
    empty.tag = 5;
    ASSERT_EQ(c.Send(IOCTL_CAPTURE_STREAM_PAUSE, &empty, sizeof empty), STATUS_SUCCESS);
    EXPECT_EQ(empty.tag, 0u) << "no request queued";
    EXPECT_EQ(empty.bytesFilled, 0u);

    QueuedBuffer& again = NewBuffer();
    ASSERT_EQ(c.Queue(IOCTL_CAPTURE_STREAM_QUEUE, again, 1764, 12), STATUS_PENDING);
    RunMs(20);
    EXPECT_FALSE(again.Done()) << "paused";
    EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RESET), STATUS_SUCCESS);
    EXPECT_EQ(again.Status(), STATUS_SUCCESS);
    EXPECT_EQ(c.Position(IOCTL_CAPTURE_STREAM_GET_POSITION), 0u);
    EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_STOP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace zx::test
