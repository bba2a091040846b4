// A cancel that comes while a path of the IRP-queue streams is taking a
// request to complete it: the tick's completion by position, render and
// capture pause, render and capture reset, the cleanup of the handle. The
// cancel (IoCancelIrp, as CancelIoEx ends in) runs on another thread at the
// moment the path clears the request's cancel routine; whichever side gets
// the request, it completes once, and nothing touches it after.
#include "streams/stream_fixture.h"

#include <functional>
#include <mutex>
#include <thread>

#include "verifier_expect.h"
#include "zx/io.h"
#include "zx/thread.h"

namespace zx::test {
namespace {

class StreamCancelRace : public StreamUserMode {
public:
    CPrivateStreams& Stream(int unit) { return Streams(unit); }
    void Run(ULONG ms) { RunMs(ms); }
};

// Cancels the request of `b` beside the thread that is about to clear its
// cancel routine, the first time one does.
class CancelBeside {
public:
    explicit CancelBeside(QueuedBuffer& b) {
        const void* iosb = &b.overlapped;
        zx::io::SetCancelRoutineHook([this, iosb](PIRP irp, PDRIVER_CANCEL routine) {
            if (routine || irp->UserIosb != iosb || fired.exchange(true)) return;
            std::lock_guard<std::mutex> guard(lock);
            cancel = zx::thread::RunBeside([irp] { IoCancelIrp(irp); });
        });
    }
    ~CancelBeside() { Finish(); }
    CancelBeside(const CancelBeside&) = delete;
    CancelBeside& operator=(const CancelBeside&) = delete;

    // Whether the cancel ran; it has ended when this returns.
    bool Finish() {
        zx::io::SetCancelRoutineHook(nullptr);
        std::lock_guard<std::mutex> guard(lock);
        if (cancel.joinable()) cancel.join();
        return fired;
    }

private:
    std::atomic<bool> fired{false};
    std::mutex lock;
    std::thread cancel;
};

// The bytes played out of the render requests.
LONGLONG PlayedOut(CIrpRenderStream& render) {
    CSpinLockGuard guard(&render.tracker.lock);
    guard.Acquire();
    return render.tracker.counter;
}

// Runs until the 1 ms render request has been played out (not yet heard).
void RunUntilPlayedOut(StreamCancelRace& t, int unit, QueuedBuffer& target) {
    CIrpRenderStream& render = t.Stream(unit).render;
    for (int ms = 0; ms < 50 && PlayedOut(render) < 44 * 4; ms++) t.Run(1);
    ASSERT_FALSE(target.Done()) << "played out, not yet heard";
}

struct RaceCase {
    const char* path;
    bool capture;       // the capture stream, running, or the render stream
    ULONG targetBytes;  // the request raced for; another long one follows it
    // Takes the target down the path with the cancel armed.
    std::function<void(StreamCancelRace& t, StreamUserClient& c, int unit, QueuedBuffer& target)> run;
};

const RaceCase kRaceCases[] = {
    {"render tick", false, 44 * 4,
     [](StreamCancelRace& t, StreamUserClient&, int unit, QueuedBuffer& target) {
         RunUntilPlayedOut(t, unit, target);
         CancelBeside cancel(target);
         for (int ms = 0; ms < 50 && !target.Done(); ms++) t.Run(1);
         EXPECT_TRUE(cancel.Finish()) << "the tick took it";
     }},
    {"render pause", false, 44 * 4,
     [](StreamCancelRace& t, StreamUserClient& c, int unit, QueuedBuffer& target) {
         RunUntilPlayedOut(t, unit, target);
         CancelBeside cancel(target);
         EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_PAUSE), STATUS_SUCCESS);
         EXPECT_TRUE(cancel.Finish());
     }},
    {"render reset", false, 44100 * 4,
     [](StreamCancelRace& t, StreamUserClient& c, int, QueuedBuffer& target) {
         t.Run(5);
         CancelBeside cancel(target);
         EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
         EXPECT_TRUE(cancel.Finish());
     }},
    {"capture pause", true, 44100 * 4,
     [](StreamCancelRace& t, StreamUserClient& c, int, QueuedBuffer& target) {
         t.Run(30);
         CancelBeside cancel(target);
         CapturePauseRecord pause{};
         EXPECT_EQ(c.Send(IOCTL_CAPTURE_STREAM_PAUSE, &pause, sizeof pause), STATUS_SUCCESS);
         EXPECT_EQ(pause.tag, 1u);
         EXPECT_GT(pause.bytesFilled, 0u) << "the request in hand had been written into";
         EXPECT_TRUE(cancel.Finish());
     }},
    {"capture reset", true, 44100 * 4,
     [](StreamCancelRace& t, StreamUserClient& c, int, QueuedBuffer& target) {
         t.Run(10);
         CancelBeside cancel(target);
         EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RESET), STATUS_SUCCESS);
         EXPECT_TRUE(cancel.Finish());
     }},
    {"cleanup of the handle", false, 44100 * 4,
     [](StreamCancelRace& t, StreamUserClient& c, int, QueuedBuffer& target) {
         t.Run(5);
         CancelBeside cancel(target);
         c.CloseDevice();
         EXPECT_TRUE(cancel.Finish());
     }},
};

// The cancel comes first (it runs before the path clears the cancel
// routine), so the request completes once, cancelled, and the path leaves it
// to its cancel routine; the platform reports no use of a completed
// request. The other request is not disturbed: it completes at the end.
TEST_F(StreamCancelRace, ACancelWhileAPathTakesARequestCompletesItOnce) {
    for (const auto& rc : kRaceCases) {
        SCOPED_TRACE(rc.path);
        int unit = PlugUnit({});
        StreamUserClient& c = Client();
        QueuedBuffer& target = NewBuffer();
        QueuedBuffer& other = NewBuffer();
        const ULONG start = rc.capture ? IOCTL_CAPTURE_STREAM_START : IOCTL_RENDER_STREAM_START;
        const ULONG queue = rc.capture ? IOCTL_CAPTURE_STREAM_QUEUE : IOCTL_RENDER_STREAM_QUEUE;
        ASSERT_EQ(c.Start(start, Pcm(2, 2)), STATUS_SUCCESS);
        ASSERT_EQ(c.Queue(queue, target, rc.targetBytes, 1), STATUS_PENDING);
        ASSERT_EQ(c.Queue(queue, other, 44100 * 4, 2), STATUS_PENDING);
        if (rc.capture) {
            ASSERT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RUN), STATUS_SUCCESS);
        }
        rc.run(*this, c, unit, target);
        EXPECT_TRUE(target.Done());
        EXPECT_EQ(target.Status(), STATUS_CANCELLED);
        EXPECT_EQ(zx::test::TakeAllRules(), "");
        if (c.device != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(c.Control(IOCTL_RENDER_STREAM_RESET), STATUS_SUCCESS);
            EXPECT_EQ(c.Control(IOCTL_CAPTURE_STREAM_RESET), STATUS_SUCCESS);
        }
        EXPECT_TRUE(other.Done());
        EXPECT_EQ(Stream(unit).render.pendingQueue.Head(), nullptr);
        EXPECT_EQ(Stream(unit).render.completionQueue.Head(), nullptr);
        EXPECT_EQ(Stream(unit).capture.pendingQueue.Head(), nullptr);
        clients.clear();
        buffers.clear();
        machine.RemoveUnit(unit);
    }
}

}  // namespace
}  // namespace zx::test
