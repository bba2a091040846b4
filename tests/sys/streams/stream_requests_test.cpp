// The IRP-queue stream groups through the control device: every request's
// record and length checks, the formats and byte counts they refuse, the
// codes they carry without a handler; the in-use query and the deferred
// buffer-size change with these clients registered; cancellation, thread
// exit and handle close ending queued requests.
#include "streams/stream_fixture.h"

#include "eventually.h"
#include "public/settings_record.h"
#include "settings/settings_store.h"

namespace zx::test {
namespace {

using StreamRequests = StreamUserMode;

struct RecordCase {
    ULONG code;
    DWORD size;
    const char* name;
};

const RecordCase kRecords[] = {
    {IOCTL_RENDER_STREAM_START, sizeof(StreamFormatRecord), "render start"},
    {IOCTL_RENDER_STREAM_STOP, sizeof(StreamControlRecord), "render stop"},
    {IOCTL_RENDER_STREAM_RUN, sizeof(StreamControlRecord), "render run"},
    {IOCTL_RENDER_STREAM_PAUSE, sizeof(StreamControlRecord), "render pause"},
    {IOCTL_RENDER_STREAM_RESET, sizeof(StreamControlRecord), "render reset"},
    {IOCTL_RENDER_STREAM_GET_POSITION, sizeof(StreamPositionRecord), "render position"},
    {IOCTL_CAPTURE_STREAM_START, sizeof(StreamFormatRecord), "capture start"},
    {IOCTL_CAPTURE_STREAM_STOP, sizeof(StreamControlRecord), "capture stop"},
    {IOCTL_CAPTURE_STREAM_RUN, sizeof(StreamControlRecord), "capture run"},
    {IOCTL_CAPTURE_STREAM_PAUSE, sizeof(CapturePauseRecord), "capture pause"},
    {IOCTL_CAPTURE_STREAM_RESET, sizeof(StreamControlRecord), "capture reset"},
    {IOCTL_CAPTURE_STREAM_GET_POSITION, sizeof(StreamPositionRecord), "capture position"},
};

// A record one byte short, either way, or naming another stream than 0 is
// refused and changes nothing: the stream stays off the bus.
TEST_F(StreamRequests, ShortRecordsAndOtherStreamsAreRefusedWithNoEffect) {
    int unit = PlugUnit({});
    StreamUserClient& c = Client();
    for (const auto& r : kRecords) {
        StreamFormatRecord record{};
        record.format = Pcm(2, 2);
        EXPECT_EQ(c.Send(r.code, &record, r.size - 1, r.size), STATUS_INVALID_PARAMETER) << r.name << ": short input";
        EXPECT_EQ(c.Send(r.code, &record, r.size, r.size - 1), STATUS_INVALID_PARAMETER) << r.name << ": short output";
        EXPECT_EQ(c.Send(r.code, nullptr, 0, 0), STATUS_INVALID_PARAMETER) << r.name << ": no buffer";
        for (LONG index : {1, -1}) {
            record.control.streamIndex = index;
            EXPECT_EQ(c.Send(r.code, &record, r.size), STATUS_INVALID_PARAMETER) << r.name << ", stream " << index;
        }
    }
    EXPECT_FALSE(Streams(unit).render.OnBus());
    EXPECT_FALSE(Streams(unit).capture.OnBus());
    EXPECT_EQ(Engine(unit).runningMode, 0);

    for (ULONG code : {IOCTL_RENDER_STREAM_QUEUE, IOCTL_CAPTURE_STREAM_QUEUE}) {
        QueuedBuffer& b = NewBuffer();
        EXPECT_EQ(c.Queue(code, b, 64, 0, 0, sizeof(StreamQueueRecord) - 1), STATUS_INVALID_PARAMETER) << std::hex << code;
        b.record.streamIndex = 1;
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(c.device, code, &b.record, sizeof b.record, b.data.data(), 64, &returned,
                                     &b.overlapped));
        EXPECT_EQ(b.Status(), STATUS_INVALID_PARAMETER) << std::hex << code << ": stream 1";
    }
    for (ULONG code : {0x222070u, 0x222078u, 0x22207Cu, 0x222080u, 0x2220C4u, 0x2220C8u, 0x2220CCu, 0x2220D0u}) {
        StreamControlRecord r{};
        EXPECT_EQ(c.Send(code, &r, sizeof r), STATUS_NOT_IMPLEMENTED) << std::hex << code;
    }
}

// Formats that would divide by zero or walk past a buffer, and queue
// requests whose byte count is not whole frames or exceeds the buffer.
TEST_F(StreamRequests, UnservableFormatsAndPartFramesAreRefused) {
    int unit = PlugUnit({});
    StreamUserClient& c = Client();
    struct FormatCase {
        WORD channels;
        WORD blockAlign;
        const char* name;
    } formats[] = {
        {0, 4, "no channel"}, {2, 0, "block alignment 0"}, {2, 1, "half a byte per sample"}, {1, 5, "5-byte samples"},
    };
    for (const auto& f : formats) {
        PcmFormat pcm = Pcm(2, 2);
        pcm.format.nChannels = f.channels;
        pcm.format.nBlockAlign = f.blockAlign;
        for (ULONG code : {IOCTL_RENDER_STREAM_START, IOCTL_CAPTURE_STREAM_START})
            EXPECT_EQ(c.Start(code, pcm), STATUS_INVALID_PARAMETER) << f.name << std::hex << " " << code;
    }
    EXPECT_FALSE(Streams(unit).render.OnBus());
    EXPECT_FALSE(Streams(unit).capture.OnBus());

    ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 3)), STATUS_SUCCESS);  // 6-byte frames
    ASSERT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, Pcm(1, 2)), STATUS_SUCCESS);  // 2-byte frames
    struct QueueCase {
        ULONG code;
        ULONG bytes;
        ULONG capacity;
        NTSTATUS status;
        const char* name;
    } queues[] = {
        {IOCTL_RENDER_STREAM_QUEUE, 100, 0, STATUS_INVALID_PARAMETER, "render, 16 frames and a part"},
        {IOCTL_RENDER_STREAM_QUEUE, 96, 90, STATUS_INVALID_PARAMETER, "render, more than the buffer"},
        {IOCTL_RENDER_STREAM_QUEUE, 96, 0, STATUS_PENDING, "render, 16 frames"},
        {IOCTL_CAPTURE_STREAM_QUEUE, 33, 0, STATUS_INVALID_PARAMETER, "capture, a part frame"},
        {IOCTL_CAPTURE_STREAM_QUEUE, 32, 0, STATUS_PENDING, "capture, 16 frames"},
    };
    for (const auto& q : queues) EXPECT_EQ(c.Queue(q.code, NewBuffer(), q.bytes, 0, q.capacity), q.status) << q.name;
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
    EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RESET), STATUS_SUCCESS);
    for (auto& b : buffers)
        if (b->Status() != STATUS_INVALID_PARAMETER) {
            EXPECT_EQ(b->Status(), STATUS_SUCCESS) << "the reset completes it";
        }
    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_STOP), STATUS_SUCCESS);
    EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_STOP), STATUS_SUCCESS);
}

// A second start while started is refused; for the capture stream it also
// leaves the stream stopped. A stop takes the stream off the bus.
TEST_F(StreamRequests, SecondStartIsRefusedAndStopLeavesTheBus) {
    int unit = PlugUnit({});
    StreamUserClient& c = Client();
    ULONG result = 7;
    ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 1u);
    ASSERT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, Pcm(2, 2), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(Streams(unit).capture.running.Get(), 0u) << "capture waits for its run";
    ASSERT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Streams(unit).capture.running.Get(), 1u);

    EXPECT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Streams(unit).render.running.Get(), 1u);
    EXPECT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, Pcm(2, 2)), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Streams(unit).capture.running.Get(), 0u) << "the refused start stopped the capture stream";
    EXPECT_EQ(Engine(unit).runningMode, 1);

    EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_STOP), STATUS_SUCCESS);
    EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_STOP), STATUS_SUCCESS);
    EXPECT_FALSE(Streams(unit).render.OnBus());
    EXPECT_FALSE(Streams(unit).capture.OnBus());
    EXPECT_EQ(Engine(unit).runningMode, 0) << "the engine stopped with its last client";
}

ULONG InUse(StreamUserClient& c) {
    ULONG word = 7;
    EXPECT_EQ(c.Send(IOCTL_GET_DEVICE_IN_USE, &word, 0, 4), STATUS_SUCCESS);
    return word;
}

ULONG WriteBufferSize(StreamUserClient& c, ULONG bufSize2) {
    SettingsBuffer b{};
    EXPECT_EQ(c.Send(IOCTL_GET_SETTINGS, &b, sizeof b), STATUS_SUCCESS);
    b.record.bufSize2 = bufSize2;
    EXPECT_EQ(c.Send(IOCTL_SET_SETTINGS, &b, sizeof b), STATUS_SUCCESS);
    return b.status;
}

// The in-use query counts these clients, and a buffer-size change waits
// for the last of them on any unit.
TEST_F(StreamRequests, InUseAndDeferredBufferSizeCountTheseClientsAcrossUnits) {
    int first = PlugUnit({});
    int second = PlugUnit({});
    StreamUserClient& one = Client(1);
    StreamUserClient& two = Client(2);
    EXPECT_EQ(InUse(one), 0u);
    ASSERT_EQ(one.Start(IOCTL_CAPTURE_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
    EXPECT_EQ(InUse(one), 1u) << "a registered capture stream";
    EXPECT_EQ(InUse(two), 0u) << "the other unit";
    ASSERT_EQ(two.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
    EXPECT_EQ(InUse(two), 1u);

    const ULONG before = SettingsStore()->current.bufSize2;
    const ULONG wanted = before == 3 ? 4 : 3;
    EXPECT_EQ(WriteBufferSize(two, wanted) & SETTINGS_STATUS_DEFERRED, SETTINGS_STATUS_DEFERRED);
    EXPECT_EQ(SettingsStore()->current.bufSize2, before);
    EXPECT_EQ(one.Control(IOCTL_CAPTURE_STREAM_STOP), STATUS_SUCCESS);
    EXPECT_EQ(InUse(one), 0u);
    EXPECT_EQ(SettingsStore()->current.bufSize2, before) << "the render stream on the second unit remains";
    EXPECT_EQ(two.Control(IOCTL_RENDER_STREAM_STOP), STATUS_SUCCESS);
    EXPECT_EQ(SettingsStore()->current.bufSize2, wanted) << "applied when the last client left";
    EXPECT_EQ(InUse(two), 0u);
    EXPECT_EQ(Engine(first).runningMode, 0);
    EXPECT_EQ(Engine(second).runningMode, 0);
}

// Three render and two capture requests of a second each.
struct Sender {
    StreamUserClient* client;
    QueuedBuffer** render;
    QueuedBuffer** capture;
    HANDLE go;
};
bool SendAll(Sender* s) {
    bool ok = true;
    for (int i = 0; i < 3; i++) ok = s->client->Queue(IOCTL_RENDER_STREAM_QUEUE, *s->render[i], 44100 * 4) == STATUS_PENDING && ok;
    for (int i = 0; i < 2; i++) ok = s->client->Queue(IOCTL_CAPTURE_STREAM_QUEUE, *s->capture[i], 44100 * 4) == STATUS_PENDING && ok;
    return ok;
}

// CancelIoEx, the end of the sending thread and the close of the handle
// each end queued requests once, with STATUS_CANCELLED: one waiting in the
// queue and the one the stream has in hand; the stream goes on with the
// rest.
TEST_F(StreamRequests, CancellationThreadExitAndHandleCloseEndQueuedRequests) {
    enum class End { CancelIoEx, ThreadExit, HandleClose };
    for (End end : {End::CancelIoEx, End::ThreadExit, End::HandleClose}) {
        const char* what = end == End::CancelIoEx ? "CancelIoEx" : end == End::ThreadExit ? "thread exit" : "close";
        int unit = PlugUnit({});
        StreamUserClient& c = Client();
        ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS) << what;
        ASSERT_EQ(c.Start(IOCTL_CAPTURE_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS) << what;
        ASSERT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RUN), STATUS_SUCCESS) << what;
        QueuedBuffer* render[3];
        QueuedBuffer* capture[2];
        for (auto& b : render) b = &NewBuffer();
        for (auto& b : capture) b = &NewBuffer();
        Sender sender{&c, render, capture, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        HANDLE thread = nullptr;
        if (end == End::ThreadExit) {
            thread = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    auto* s = static_cast<Sender*>(p);
                    bool ok = SendAll(s);
                    WaitForSingleObject(s->go, INFINITE);
                    return ok ? 0 : 1;
                },
                &sender, 0, nullptr);
            ASSERT_TRUE(EventuallyTrue([&] { return capture[1]->sent.load(); })) << what;
        } else {
            ASSERT_TRUE(SendAll(&sender)) << what;
        }
        RunMs(50);
        EXPECT_NE(Streams(unit).render.cursor.request, nullptr) << what << ": the first render request is in hand";
        for (auto* b : render) EXPECT_FALSE(b->Done()) << what;
        for (auto* b : capture) EXPECT_FALSE(b->Done()) << what;

        if (end == End::CancelIoEx) {
            // The request in hand and one waiting behind another.
            EXPECT_TRUE(CancelIoEx(c.device, &render[0]->overlapped));
            EXPECT_TRUE(CancelIoEx(c.device, &render[2]->overlapped));
            EXPECT_TRUE(CancelIoEx(c.device, &capture[0]->overlapped));
            EXPECT_EQ(render[0]->Status(), STATUS_CANCELLED);
            EXPECT_EQ(render[2]->Status(), STATUS_CANCELLED);
            EXPECT_EQ(capture[0]->Status(), STATUS_CANCELLED);
            EXPECT_FALSE(render[1]->Done());
            EXPECT_FALSE(capture[1]->Done());
            const ULONGLONG played = c.Position(IOCTL_RENDER_STREAM_GET_POSITION);
            RunMs(20);
            EXPECT_NE(Streams(unit).render.cursor.request, nullptr) << "the next one is in hand";
            EXPECT_GT(c.Position(IOCTL_RENDER_STREAM_GET_POSITION), played) << "and plays";
            EXPECT_FALSE(render[1]->Done());
            EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
            EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RESET), STATUS_SUCCESS);
            EXPECT_EQ(render[1]->Status(), STATUS_SUCCESS);
            EXPECT_EQ(capture[1]->Status(), STATUS_SUCCESS);
        } else {
            if (end == End::ThreadExit) {
                SetEvent(sender.go);
                EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
                DWORD code = 1;
                EXPECT_TRUE(GetExitCodeThread(thread, &code));
                EXPECT_EQ(code, 0u);
                CloseHandle(thread);
            } else {
                c.CloseDevice();
            }
            for (auto* b : render) EXPECT_EQ(b->Status(), STATUS_CANCELLED) << what;
            for (auto* b : capture) EXPECT_EQ(b->Status(), STATUS_CANCELLED) << what;
        }
        CloseHandle(sender.go);
        EXPECT_EQ(Streams(unit).render.pendingQueue.Head(), nullptr) << what;
        EXPECT_EQ(Streams(unit).render.completionQueue.Head(), nullptr) << what;
        EXPECT_EQ(Streams(unit).capture.pendingQueue.Head(), nullptr) << what;
        RunMs(20);
        clients.clear();
        buffers.clear();
        machine.RemoveUnit(unit);
    }
}

// The unit's removal takes the streams off the bus and ends what is queued.
TEST_F(StreamRequests, RemovalEndsQueuedRequests) {
    int unit = PlugUnit({});
    StreamUserClient& c = Client();
    ASSERT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_SUCCESS);
    QueuedBuffer& b = NewBuffer();
    ASSERT_EQ(c.Queue(IOCTL_RENDER_STREAM_QUEUE, b, 4000), STATUS_PENDING);
    RunMs(5);
    machine.RemoveUnit(unit);
    EXPECT_EQ(b.Status(), STATUS_CANCELLED);
    EXPECT_EQ(c.Start(IOCTL_RENDER_STREAM_START, Pcm(2, 2)), STATUS_NOT_IMPLEMENTED) << "no engine to start";
}

}  // namespace
}  // namespace zx::test
