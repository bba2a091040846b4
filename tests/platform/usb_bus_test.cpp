// The simulated USB bus with the instrument on a port: descriptor reads,
// selections and pipe handles, isochronous scheduling on the frame clock,
// bulk transfers, cancel, and the fault hooks of both sides.
#include "usb_test_util.h"

#include "verifier_expect.h"

#include <atomic>
#include <numeric>
#include <thread>

namespace zx::test {
namespace {

using hardware::Instrument;

// A packet buffer has to hold more than the unit delivers in a millisecond: 44.1 kHz gives 44 or
// 45 audio frames of 6 bytes, at most 270 bytes, so 312 leaves room for clock drift.
constexpr uint32_t kFullSpeedPacket = 312;  // 52 frames: the driver's IN capacity at 44.1 kHz

// Plain tests share this name. The parameterized suites below derive from UsbBusTest again on
// their own, because each takes a different parameter type.
class UsbBus : public UsbBusTest {};

// ---------------------------------------------------------------------------
// Descriptors and selections

struct DescriptorCase {
    uint16_t padding;    // vendor descriptor bytes making the configuration longer
    size_t firstRead;    // what the 136-byte read returns
};

class ConfigurationRead : public UsbBusTest, public testing::WithParamInterface<DescriptorCase> {};

// A caller first reads with a guessed size, takes the true length from the header and reads again.
// The test checks both what comes back and the setup packets that crossed the wire.
TEST_P(ConfigurationRead, ShortFirstReadThenTheWholeLength) {
    Instrument::Options options;
    options.vendorDescriptorBytes = GetParam().padding;
    Plug(usb::Speed::Full, options);
    // The expected bytes come straight from the instrument, at the speed it is plugged in at, so
    // the read over the bus is compared with the source and not with a copied table.
    const std::vector<uint8_t> expected = instrument_->ConfigurationDescriptor(usb::Speed::Full);

    std::vector<uint8_t> header = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 136);
    ASSERT_EQ(header.size(), GetParam().firstRead);
    // wTotalLength sits in bytes 2 and 3, low byte first. The shift binds tighter than the OR, so
    // 185 arrives as 0xB9, 0x00 and comes out as 185.
    const ULONG total = header[2] | header[3] << 8;
    EXPECT_EQ(total, expected.size());
    EXPECT_EQ(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, total), expected);

    std::vector<usb::WireRecord> setups = Setups();
    // Exactly two control transfers: neither read may be split, repeated or answered from a cache.
    ASSERT_EQ(setups.size(), 2u);
    // In a descriptor request wValue carries the type in the high byte and the index in the low
    // one, so configuration descriptor 0 is 0x0200. wLength is what the caller asked for, even
    // where the device returns less.
    EXPECT_EQ(setups[0].setup, (usb::SetupPacket{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 136}));
    EXPECT_EQ(setups[1].setup, (usb::SetupPacket{0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, uint16_t(total)}));
}

// Without padding the configuration is 105 bytes, so the 136-byte read comes back short. With 80
// more it is 185, and the same read is cut off at 136; only the second read sees the rest.
INSTANTIATE_TEST_SUITE_P(Lengths, ConfigurationRead,
                         testing::Values(DescriptorCase{0, 105}, DescriptorCase{80, 136}));

// One refused descriptor read must fail in both places a driver looks, the IRP status and the URB
// status, and must leave the default pipe usable for the next read.
TEST_F(UsbBus, DeviceDescriptorReadAndARefusedReadStalls) {
    Plug();
    std::vector<uint8_t> device = ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 18);
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[1], USB_DEVICE_DESCRIPTOR_TYPE);

    // The refusal is counted: 1 covers just the next read of this descriptor type.
    instrument_->RefuseDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1);
    NTSTATUS status;
    // The URB union, so that the macros' member accesses stay inside it.
    URB request{};
    std::vector<uint8_t> buffer(136);
    // Built by hand, not through ReadDescriptor, because the test needs the URB afterwards to look
    // at its USBD status.
    UsbBuildGetDescriptorRequest(&request, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, buffer.data(), nullptr, 136, nullptr);
    status = Submit(&request);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request.UrbHeader.Status, USBD_STATUS_STALL_PID);
    // Refused once: the next read succeeds.
    EXPECT_EQ(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 136, &status).size(), 105u);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

// Each selection makes new pipe handles, even when the alternate setting does not change, and the
// bus, the instrument and the wire must agree on the setting in force.
TEST_F(UsbBus, SelectInterfaceSwitchesAlternateSettingsAndHandsOutNewHandles) {
    Plug();
    Configure();
    EXPECT_EQ(port_->SelectedConfiguration(), 1);
    EXPECT_EQ(instrument_->Configuration(), 1);
    // Selecting the configuration puts its three interfaces on alternate setting 0.
    for (int n = 0; n < 3; n++) EXPECT_EQ(port_->SelectedAlternateSetting(n), 0);

    std::vector<USBD_PIPE_HANDLE> first = SelectInterface(1, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0], nullptr);
    EXPECT_EQ(instrument_->AlternateSetting(1), 1);
    // Selecting setting 1 again is not a no-op: the pipe is opened afresh and the handle differs,
    // so a driver has to replace the one it kept.
    std::vector<USBD_PIPE_HANDLE> second = SelectInterface(1, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    // Setting 0 of the capture interface has no endpoints, hence no handles.
    EXPECT_TRUE(SelectInterface(1, 0).empty());
    EXPECT_EQ(instrument_->AlternateSetting(1), 0);
    EXPECT_EQ(port_->SelectedAlternateSetting(1), 0);

    std::vector<usb::WireRecord> setups = Setups();
    // The indexing below counts back from the end, and n is unsigned, so fewer than three records
    // would wrap around.
    ASSERT_GE(setups.size(), 3u);
    const size_t n = setups.size();
    // The last three setups are the selections above in order: setting 1, setting 1, setting 0.
    // For SET_INTERFACE wValue is the alternate setting and wIndex the interface, so n - 3 is {1,
    // 1} and n - 1 is {0, 1}.
    EXPECT_EQ(setups[n - 3].setup, (usb::SetupPacket{0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}));
    EXPECT_EQ(setups[n - 1].setup, (usb::SetupPacket{0x01, USB_REQUEST_SET_INTERFACE, 0, 1, 0}));

    // MIDI: two pipes, OUT first, as the endpoint descriptors are ordered.
    std::vector<USBD_PIPE_HANDLE> midi = SelectInterface(2, 1);
    ASSERT_EQ(midi.size(), 2u);
    EXPECT_EQ(instrument_->AlternateSetting(2), 1);
}

// Bad handles are reported through the normal completion path and not only by the return value of
// the call, so a driver's completion routine runs exactly once for them too.
TEST_F(UsbBus, TransfersOnNullStaleOrClosedHandlesFailThroughTheCompletionRoutine) {
    Plug();
    Configure();
    // The second selection replaces the pipe of the first, which turns the first handle stale
    // while the second stays live.
    USBD_PIPE_HANDLE stale = SelectInterface(1, 1)[0];
    USBD_PIPE_HANDLE live = SelectInterface(1, 1)[0];
    // A transfer waiting on the live handle shows that the refusals below do not disturb the pipe
    // that is really open.
    AsyncTransfer& waiting = Isochronous(live, true, 1, kFullSpeedPacket);
    Send(waiting);
    ASSERT_EQ(waiting.callStatus, STATUS_PENDING);

    // The cast gives the null the same type as the stale handle; a braced list in a range-for
    // needs one element type.
    for (USBD_PIPE_HANDLE handle : {static_cast<USBD_PIPE_HANDLE>(nullptr), stale}) {
        AsyncTransfer& t = Isochronous(handle, true, 1, kFullSpeedPacket);
        Send(t);
        EXPECT_EQ(t.callStatus, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t.completions, 1);
        EXPECT_EQ(t.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t.Iso().Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    // Going back to the idle setting closes the pipe: what waited on it is
    // cancelled, and its handle is stale from then on.
    SelectInterface(1, 0);
    EXPECT_EQ(waiting.completions, 1);
    EXPECT_EQ(waiting.status, STATUS_CANCELLED);
    AsyncTransfer& late = Isochronous(live, true, 1, kFullSpeedPacket);
    Send(late);
    EXPECT_EQ(late.Iso().Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // Refusals and cancellations all completed inside the calls that caused them; none needed the
    // frame clock to move.
    EXPECT_EQ(clock::Now(), 0u);
}

// ---------------------------------------------------------------------------
// Isochronous scheduling

class AsapSchedule : public UsbBusTest, public testing::WithParamInterface<usb::Speed> {};

// Three transfers of one frame each are queued at time 0. They take frames 2, 3 and 4 and complete
// at the ends of those frames, at 3, 4 and 5 ms.
TEST_P(AsapSchedule, ConsecutiveTransfersTakeConsecutiveFramesAndCompleteAfterTheirLastOne) {
    const usb::Speed speed = GetParam();
    Plug(speed);
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    // Both variants last one frame: a single packet at full speed, or eight microframe packets at
    // high speed. That lets the expected frames and times be the same for both. 42 bytes hold 7
    // audio frames, above the 5.5 an eighth of a millisecond brings on average.
    const uint32_t packets = speed == usb::Speed::High ? 8 : 1;
    const uint32_t packetBytes = speed == usb::Speed::High ? 42 : kFullSpeedPacket;
    AsyncTransfer* t[3];
    for (auto& p : t) {
        p = &Isochronous(capture, true, packets, packetBytes);
        Send(*p);
        ASSERT_EQ(p->callStatus, STATUS_PENDING);
    }
    // Idle pipe: frame current + 2; then each right after the previous.
    for (int i = 0; i < 3; i++) EXPECT_EQ(t[i]->Iso().StartFrame, 2u + i);

    // At 2 ms frame 2 is only beginning, so even the first transfer has nothing to report yet.
    AdvanceMs(2);
    EXPECT_FALSE(t[0]->Done());
    for (int i = 0; i < 3; i++) {
        AdvanceMs(1);
        EXPECT_EQ(t[i]->completions, 1) << i;
        // The clock counts 10000 units per millisecond. For i = 0 the end of frame 2 is 3 ms, or
        // 30000.
        EXPECT_EQ(t[i]->completedAt, (3u + i) * 10000) << i;
        EXPECT_EQ(t[i]->irql, DISPATCH_LEVEL);
        EXPECT_EQ(t[i]->status, STATUS_SUCCESS);
        EXPECT_EQ(t[i]->Iso().Hdr.Status, USBD_STATUS_SUCCESS);
        // Transfers complete one by one with their own last frame, not together when the queue
        // drains.
        if (i < 2) {
            EXPECT_FALSE(t[i + 1]->Done());
        }
    }
    // Once the pipe ran dry an ASAP transfer starts ahead of the current frame
    // again; a set lead moves that start.
    port_->SetAsapLead(Instrument::kCaptureEndpoint, 5);
    // The clock stands at 5 ms and all three transfers have ended, so the pipe is idle and the
    // lead applies: frame 5 + 5 = 10.
    AsyncTransfer& later = Isochronous(capture, true, packets, packetBytes);
    Send(later);
    EXPECT_EQ(later.Iso().StartFrame, controller_->CurrentFrame() + 5);
}

INSTANTIATE_TEST_SUITE_P(Speeds, AsapSchedule, testing::Values(usb::Speed::Full, usb::Speed::High));

// The USB driver stack's packet limits per isochronous URB: at most 255 at
// full speed; at most 1024 at high speed, in whole frames of eight. What
// breaks them is refused through the completion routine.
TEST_F(UsbBus, IsochronousUrbsKeepToThePacketLimitsOfTheirSpeed) {
    // The cases sit on both sides of each limit. 1032 packets are 129 whole frames but over the
    // maximum; 6 are well under it but not a multiple of eight; 0 is refused at either speed.
    const struct {
        usb::Speed speed;
        uint32_t packets;
        bool accepted;
    } cases[] = {
        {usb::Speed::Full, 1, true},    {usb::Speed::Full, 255, true},   {usb::Speed::Full, 256, false},
        {usb::Speed::Full, 512, false}, {usb::Speed::Full, 0, false},    {usb::Speed::High, 8, true},
        {usb::Speed::High, 1024, true}, {usb::Speed::High, 1032, false}, {usb::Speed::High, 6, false},
        {usb::Speed::High, 0, false},
    };
    for (const auto& c : cases) {
        const bool high = c.speed == usb::Speed::High;
        SCOPED_TRACE(testing::Message() << c.packets << " packets at " << (high ? "high" : "full") << " speed");
        Plug(c.speed);
        Configure();
        USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
        AsyncTransfer& t = Isochronous(capture, true, c.packets, high ? 42 : kFullSpeedPacket);
        Send(t);
        if (c.accepted) {
            EXPECT_EQ(t.callStatus, STATUS_PENDING);
            // An accepted URB is marked pending on sending, so its status cannot be mistaken for a
            // finished one.
            EXPECT_EQ(t.Iso().Hdr.Status, USBD_STATUS_PENDING);
        } else {
            EXPECT_EQ(t.callStatus, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(t.completions, 1);
            EXPECT_EQ(t.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(t.Iso().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
        }
        // The clock does not move in this test, so an accepted transfer is still waiting here.
        // Dropping the controller ends the case, and the next pass plugs in again at its own
        // speed.
        controller_.reset();
    }
}

// An explicit start frame is taken less than USBD_ISO_START_FRAME_RANGE
// frames from the current one, ahead or behind; the packets of frames
// already gone are reported late and not sent, the rest go as scheduled.
TEST_F(UsbBus, ExplicitStartFramesWithinTheRangeAndLatePackets) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    // Moves the current frame well past 1024, so that the start frames behind it are still
    // positive numbers: 2000 - 1023 is 977.
    AdvanceMs(2000);
    const struct {
        int32_t offset;  // from the current frame
        USBD_STATUS status;
    } cases[] = {{-1024, USBD_STATUS_BAD_START_FRAME},
                 {1024, USBD_STATUS_BAD_START_FRAME},
                 {1023, USBD_STATUS_PENDING},
                 {-1023, USBD_STATUS_PENDING}};
    for (const auto& c : cases) {
        AsyncTransfer& t = Isochronous(capture, true, 1, kFullSpeedPacket);
        // Assigning the flags whole leaves out USBD_START_ISO_TRANSFER_ASAP. With that flag the
        // bus would choose the start itself and overwrite StartFrame.
        t.Iso().TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        // The cast wraps a negative offset modulo 2^32, and the unsigned addition wraps it back:
        // 2000 + uint32_t(-1024) is 976.
        t.Iso().StartFrame = controller_->CurrentFrame() + uint32_t(c.offset);
        Send(t);
        EXPECT_EQ(t.Iso().Hdr.Status, c.status) << c.offset;
        // Each accepted transfer takes its pipe away from the next case.
        if (c.status == USBD_STATUS_PENDING) {
            // A start 1023 frames ahead ends one frame later, hence 1024 ms. The start 1023 frames
            // behind has its only packet already gone, so one frame is enough to finish it.
            AdvanceMs(c.offset > 0 ? c.offset + 1 : 1);
            EXPECT_EQ(t.completions, 1) << c.offset;
        }
    }
    // Drops the packets of the cases above, so that the frames gathered at the end belong to the
    // last transfer alone.
    port_->ClearWire();
    const uint32_t frame = controller_->CurrentFrame();
    AsyncTransfer& t = Isochronous(capture, true, 8, kFullSpeedPacket);
    t.Iso().TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    // Eight packets from frame - 3 cover frame - 3 to frame + 4. The first three are in the past,
    // the other five are still to come.
    t.Iso().StartFrame = frame - 3;
    Send(t);
    ASSERT_EQ(t.callStatus, STATUS_PENDING);
    // A late start is kept as asked and not moved up to the present; only then do the packet
    // indexes still match their frames.
    EXPECT_EQ(t.Iso().StartFrame, frame - 3);
    AdvanceMs(6);
    ASSERT_EQ(t.completions, 1);
    EXPECT_EQ(t.Iso().Hdr.Status, USBD_STATUS_SUCCESS);
    // Late packets count as errors, yet the URB as a whole succeeds because others got through. A
    // driver has to look at each packet and not only at the header.
    EXPECT_EQ(t.Iso().ErrorCount, 3u);
    for (uint32_t i = 0; i < 8; i++) {
        // A late packet has its own status and length 0, so the driver can tell which stretch of
        // audio is missing.
        EXPECT_EQ(t.Iso().IsoPacket[i].Status, i < 3 ? USBD_STATUS_ISO_NA_LATE_USBPORT : USBD_STATUS_SUCCESS) << i;
        EXPECT_EQ(t.Iso().IsoPacket[i].Length == 0, i < 3) << i;
    }
    std::vector<uint32_t> frames;
    for (const auto& w : port_->Wire())
        if (w.kind == usb::WireRecord::Kind::Isochronous) frames.push_back(w.frame);
    EXPECT_EQ(frames, (std::vector<uint32_t>{frame, frame + 1, frame + 2, frame + 3, frame + 4}));
}

// 44.1 kHz does not divide into whole frames per millisecond. Ten packets must carry 441 audio
// frames between them, nine packets of 44 and one of 45.
TEST_F(UsbBus, InPacketsCarryTheFramesOfTheUnitsClock) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    AsyncTransfer& t = Isochronous(capture, true, 10, kFullSpeedPacket);
    Send(t);
    // The ten packets take frames 2 to 11, so the transfer ends at 12 ms.
    AdvanceMs(13);
    ASSERT_TRUE(t.Done());
    std::vector<uint32_t> frames;
    for (uint32_t i = 0; i < 10; i++) {
        EXPECT_EQ(t.Iso().IsoPacket[i].Status, USBD_STATUS_SUCCESS);
        frames.push_back(t.Iso().IsoPacket[i].Length / Instrument::kBytesPerFrame);
    }
    // Only the counts are checked, not which of the ten packets is the longer one.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 44u), 9);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 45u), 1);
    // The length is the sum of the bytes received, 441 * 6 = 2646, not the span of the buffer,
    // where each packet has its own 312-byte slot with a gap behind the data.
    EXPECT_EQ(t.Iso().TransferBufferLength, 441u * Instrument::kBytesPerFrame);
}

// The parameter is the deviation of the unit's clock from 44.1 kHz in parts per million.
class ClockDrift : public UsbBusTest, public testing::WithParamInterface<double> {};

// Eight transfers of 10 ms go round, each sent again from its own completion, the way a streaming
// driver works. The audio frames received over 10 s must match the drifted rate to within one
// frame.
TEST_P(ClockDrift, TenSecondsOfPacketsAverageTheDriftedRate) {
    Plug();
    Configure();
    instrument_->SetDriftPpm(GetParam());
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    constexpr uint32_t kPackets = 10;
    constexpr uint64_t kTransfers = 1000;  // 10 s
    uint64_t frames = 0;
    uint64_t completed = 0;
    uint64_t sent = 0;
    uint32_t firstFrame = 0;
    for (int i = 0; i < 8; i++) {
        AsyncTransfer& t = Isochronous(capture, true, kPackets, kFullSpeedPacket);
        // The counters are captured by reference, so every completion has to run before the test
        // returns; the check on completed after the advance confirms that.
        t.onComplete = [&, capture](AsyncTransfer& self) {
            EXPECT_EQ(self.status, STATUS_SUCCESS);
            for (uint32_t p = 0; p < kPackets; p++) frames += self.Iso().IsoPacket[p].Length / 6;
            completed++;
            // Stops resubmitting once 1000 transfers are out, so that the queue drains and the
            // total is exactly 10000 packets.
            if (sent < kTransfers) {
                PrepareIsochronous(self, capture, true, kPackets, kFullSpeedPacket);
                sent++;
                Send(self);
            }
        };
        Send(t);
        // StartFrame is filled in when the transfer is sent. It has to be read here, since the
        // completion prepares the same URB again.
        if (i == 0) firstFrame = t.Iso().StartFrame;
        sent++;
    }
    // 10000 packets from frame 2 on end at 10002 ms; the rest is margin.
    AdvanceMs(10100);
    ASSERT_EQ(completed, kTransfers);
    // For +100 ppm this is 441044.1, for -250 ppm 440889.75. The fraction can never arrive as a
    // whole frame, which is why the comparison allows 1.
    const double expected = 10.0 * 44100.0 * (1.0 + GetParam() / 1e6);
    EXPECT_NEAR(double(frames), expected, 1.0);
    // Every frame the unit produced reached the host: resubmitting from the completion left no gap
    // in the stream.
    EXPECT_EQ(instrument_->FramesProduced(), frames);
    EXPECT_EQ(firstFrame, 2u);
}

INSTANTIATE_TEST_SUITE_P(Drifts, ClockDrift, testing::Values(0.0, 100.0, -250.0));

// One OUT packet with a ramp is looped to the input. The IN packet of the same frame must show ten
// frames of silence and then the ramp from its start.
TEST_F(UsbBus, OutputLoopsBackToTheInputWithTheInternalDelay) {
    Plug();
    Configure();
    constexpr uint32_t kDelay = 10;
    instrument_->LoopOutputToInput(kDelay);
    instrument_->SetOutputRecorder(true);
    USBD_PIPE_HANDLE playback = SelectInterface(0, 1)[0];
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    // Both start in the same frame; OUT moves before IN within a frame.
    AsyncTransfer& out = Isochronous(playback, false, 1, 45 * 6);
    for (uint32_t i = 0; i < 45; i++) {
        // Starts at 1000 and not at 0, so that the first looped sample cannot be taken for the
        // silence of the delay.
        const int32_t v = int32_t(i + 1) * 1000;
        uint8_t* p = &out.data[i * 6];
        // Samples are 24-bit little-endian, left channel first. The right channel carries the
        // negated value, which would reveal swapped channels or a lost sign.
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(-v), p[4] = uint8_t(-v >> 8), p[5] = uint8_t(-v >> 16);
    }
    AsyncTransfer& in = Isochronous(capture, true, 1, kFullSpeedPacket);
    Send(out);
    Send(in);
    ASSERT_EQ(out.Iso().StartFrame, in.Iso().StartFrame);
    AdvanceMs(3);
    ASSERT_TRUE(out.Done() && in.Done());
    EXPECT_EQ(instrument_->FramesConsumed(), 45u);
    ASSERT_EQ(instrument_->RecordedOutput().size(), 45u);
    // The last of the 45 frames: (44 + 1) * 1000 on the left and its negative on the right.
    EXPECT_EQ(instrument_->RecordedOutput()[44], (hardware::Frame{45000, -45000}));
    const uint32_t frames = in.Iso().IsoPacket[0].Length / 6;
    // The first packet of the stream carries 44 frames, one fewer than were played, so the last
    // played frames do not show up in it.
    ASSERT_EQ(frames, 44u);
    auto sample = [&](uint32_t f) {
        const uint8_t* p = &in.data[f * 6];
        int32_t v = p[0] | p[1] << 8 | p[2] << 16;
        // Sign-extends 24 bits to 32: with bit 23 set, 0x1000000 is subtracted, so 0xFFFC18
        // becomes -1000.
        return v & 0x800000 ? v - 0x1000000 : v;
    };
    for (uint32_t f = 0; f < kDelay; f++) EXPECT_EQ(sample(f), 0) << f;
    // With a delay of 10, input frame 10 holds 1000 and input frame 43, the last, holds 34000.
    for (uint32_t f = kDelay; f < frames; f++) EXPECT_EQ(sample(f), int32_t(f - kDelay + 1) * 1000) << f;
}

// With parallel completions the pipes' completions of one frame end run on
// different threads, as completions of different endpoints run on different
// processors; one pipe's keep their order, on one thread, and the frame end
// (the clock's advance) returns only once all of them have run.
TEST_F(UsbBus, ParallelCompletionsRunEachPipeOnItsOwnThread) {
    Plug();
    // With a period of 1 each frame end that completes transfers of both pipes hands them to
    // threads.
    controller_->SetCompletionThreadPeriod(1);
    Configure();
    USBD_PIPE_HANDLE playback = SelectInterface(0, 1)[0];
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    // Needs no lock of its own: only the capture pipe's completions write to it, and they run one
    // after the other. The playback completion must not touch it.
    std::vector<int> inOrder;
    AsyncTransfer& out = Isochronous(playback, false, 1, 44 * 6);
    AsyncTransfer& in1 = Isochronous(capture, true, 1, kFullSpeedPacket);
    AsyncTransfer& in2 = Isochronous(capture, true, 1, kFullSpeedPacket);
    in1.onComplete = [&](AsyncTransfer&) { inOrder.push_back(1); };
    in2.onComplete = [&](AsyncTransfer&) { inOrder.push_back(2); };
    Send(out);
    Send(in1);
    Send(in2);
    // The OUT transfer and the first IN transfer end in the same frame.
    ASSERT_EQ(out.Iso().StartFrame, in1.Iso().StartFrame);
    AdvanceMs(5);
    ASSERT_EQ(out.completions, 1);
    ASSERT_EQ(in1.completions, 1);
    ASSERT_EQ(in2.completions, 1);
    // Compared with each other and not with the test's thread: what matters is that the two pipes
    // did not share one.
    EXPECT_NE(out.completedOn, in1.completedOn);
    EXPECT_EQ(out.irql, DISPATCH_LEVEL);
    EXPECT_EQ(in1.irql, DISPATCH_LEVEL);
    EXPECT_EQ(inOrder, (std::vector<int>{1, 2}));
}

// With a period of 3, one frame end in three of those that complete more
// than one pipe's transfers hands them to the completion threads; the
// others complete every pipe on the advancing thread, in the pipes' order.
TEST_F(UsbBus, SampledFrameEndsAloneRunThePipesOnThreadsOfTheirOwn) {
    Plug();
    controller_->SetCompletionThreadPeriod(3);
    Configure();
    USBD_PIPE_HANDLE playback = SelectInterface(0, 1)[0];
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    constexpr int kFrames = 7;
    std::vector<AsyncTransfer*> outs, ins;
    // Sending the pairs in step gives the i-th OUT and the i-th IN transfer the same frame, so
    // that each of the seven frame ends completes both pipes.
    for (int i = 0; i < kFrames; i++) {
        outs.push_back(&Isochronous(playback, false, 1, 44 * 6));
        ins.push_back(&Isochronous(capture, true, 1, kFullSpeedPacket));
        Send(*outs.back());
        Send(*ins.back());
    }
    const std::thread::id advancing = std::this_thread::get_id();
    // The pairs take frames 2 to 8, and the last ends at 9 ms.
    AdvanceMs(kFrames + 5);
    for (int i = 0; i < kFrames; i++) {
        ASSERT_EQ(outs[i]->completions, 1) << i;
        ASSERT_EQ(ins[i]->completions, 1) << i;
        // The pattern below counts shared frame ends, so a pair that had drifted apart would make
        // it meaningless.
        ASSERT_EQ(outs[i]->completedAt, ins[i]->completedAt) << i;
        EXPECT_EQ(outs[i]->irql, DISPATCH_LEVEL) << i;
        EXPECT_EQ(ins[i]->irql, DISPATCH_LEVEL) << i;
        // Counting starts with a threaded one: ends 0, 3 and 6 go to threads, while 1, 2, 4 and 5
        // stay on the thread that advances the clock.
        if (i % 3 == 0) {
            EXPECT_NE(outs[i]->completedOn, ins[i]->completedOn) << i;
        } else {
            EXPECT_EQ(outs[i]->completedOn, advancing) << i;
            EXPECT_EQ(ins[i]->completedOn, advancing) << i;
        }
    }
}

TEST_F(UsbBus, OutPacketsTheEndpointCannotCarryAreRefused) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE playback = SelectInterface(0, 1)[0];
    // One audio frame above the packet size used elsewhere, 318 bytes. The packet is refused when
    // sent, before the clock moves.
    AsyncTransfer& t = Isochronous(playback, false, 1, kFullSpeedPacket + 6);
    Send(t);
    EXPECT_EQ(t.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t.Iso().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Cancel

TEST_F(UsbBus, CancelledTransfersCompleteAtOnceThroughTheCompletionRoutine) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    std::vector<USBD_PIPE_HANDLE> midi = SelectInterface(2, 0);
    AsyncTransfer& iso = Isochronous(capture, true, 4, kFullSpeedPacket);
    AsyncTransfer& bulk = BulkTransfer(midi[1], true, std::vector<uint8_t>(32));
    Send(iso);
    Send(bulk);
    AdvanceMs(3);  // the isochronous transfer is half way; the read waits for data
    ASSERT_FALSE(iso.Done());
    ASSERT_FALSE(bulk.Done());
    const uint64_t before = clock::Now();
    for (AsyncTransfer* t : {&iso, &bulk}) {
        // IoCancelIrp returns TRUE only if it found a cancel routine to call, so this also shows
        // that the bus had set one on the pending IRP.
        EXPECT_TRUE(IoCancelIrp(t->irp));
        EXPECT_EQ(t->completions, 1);
        EXPECT_EQ(t->status, STATUS_CANCELLED);
        EXPECT_EQ(t->Urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    EXPECT_EQ(clock::Now(), before);
    EXPECT_EQ(port_->PendingTransfers(), 0u);
    // Goes past 6 ms, where the four packets would have ended, to show that the schedule no longer
    // holds the transfer and completes it a second time.
    AdvanceMs(10);
    EXPECT_EQ(iso.completions, 1);
    EXPECT_EQ(bulk.completions, 1);
}

// ---------------------------------------------------------------------------
// Bulk and MIDI

// A transfer the frame work finishes while a cancel of it runs completes
// once, and the bus never touches its IRP after that completion (the owner
// may free it there, as a driver stopping its transfers does). The cancel is
// put right at the moment the bus takes the transfer's cancel routine back:
// it takes the routine first and runs on another thread, as IoCancelIrp from
// another processor would.
TEST_F(UsbBus, ATransferFinishedWhileItIsCancelledCompletesOnceAndIsLeftAlone) {
    Plug();
    Configure();
    std::vector<USBD_PIPE_HANDLE> midi = SelectInterface(2, 0);
    AsyncTransfer& write = BulkTransfer(midi[0], false, {0x09, 0x90, 0x3C, 0x64});
    PIRP freed = nullptr;
    std::atomic<bool> completed{false}, cancelled{false};
    // Frees the IRP inside its completion, the harshest thing an owner may do. Clearing t.irp
    // keeps anyone from reaching the freed IRP through the transfer.
    write.onComplete = [&](AsyncTransfer& t) {
        freed = t.irp;
        IoFreeIrp(t.irp);
        t.irp = nullptr;
        completed = true;
    };
    Send(write);
    // A copy of the pointer, since the completion clears write.irp. The hook and the final
    // comparison need the original value.
    PIRP irp = write.irp;
    std::thread cancel;
    zx::io::SetCancelRoutineHook([&](PIRP target, PDRIVER_CANCEL routine) {
        // A null routine means that the bus is taking its cancel routine back; setting one is
        // ignored. Once the thread exists, later calls are ignored too, so a single cancel is
        // started.
        if (target != irp || routine || cancel.joinable()) return;
        cancel = std::thread([irp, &cancelled] {
            IoCancelIrp(irp);
            cancelled = true;
        });
        // The cancel has taken the routine once the IRP shows none; then it
        // either finishes (the bus left it the transfer) or waits for the
        // bus's lock (the bus is finishing the transfer itself).
        while (!completed && !cancelled &&
               __atomic_load_n(reinterpret_cast<void* volatile*>(&irp->CancelRoutine), __ATOMIC_ACQUIRE))
            std::this_thread::yield();
        // The wait is bounded because the cancel may be blocked on the bus's lock, held by the
        // thread running this hook. Waiting without a limit would then deadlock; after about 100
        // ms the bus goes on.
        for (int i = 0; i < 100 && !completed && !cancelled; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    AdvanceMs(2);
    // The hook refers to locals of this test, so it has to be gone before they are.
    zx::io::SetCancelRoutineHook(nullptr);
    // Fails if the hook never started a cancel, in which case the checks below would prove nothing
    // about the race.
    ASSERT_TRUE(cancel.joinable()) << "the bus took the cancel routine back";
    cancel.join();
    EXPECT_EQ(write.completions, 1);
    // The cancel came first, so the transfer ends as cancelled, whichever side completes it.
    EXPECT_EQ(write.status, STATUS_CANCELLED);
    EXPECT_EQ(freed, irp);
    EXPECT_EQ(zx::test::TakeAllRules(), "");
}

TEST_F(UsbBus, BulkInWaitsForDataAndShortTransfersNeedTheFlag) {
    Plug();
    Configure();
    std::vector<USBD_PIPE_HANDLE> midi = SelectInterface(2, 0);
    AsyncTransfer& read = BulkTransfer(midi[1], true, std::vector<uint8_t>(32));
    Send(read);
    // An IN read on an empty endpoint does not time out or complete with zero bytes; it stays
    // pending over as many frames as it takes.
    AdvanceMs(5);
    EXPECT_FALSE(read.Done());
    instrument_->SendMidiIn({0x09, 0x90, 0x3C, 0x64});
    AdvanceMs(1);
    ASSERT_TRUE(read.Done());
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    // Four bytes into a 32-byte buffer end the read, and the length tells the driver how many are
    // valid.
    EXPECT_EQ(read.Bulk().TransferBufferLength, 4u);
    EXPECT_EQ(std::vector<uint8_t>(read.data.begin(), read.data.begin() + 4),
              (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x64}));

    // The last argument leaves out the flag that permits short transfers, so the same 4 bytes out
    // of 32 now count as an error.
    AsyncTransfer& strict = BulkTransfer(midi[1], true, std::vector<uint8_t>(32), false);
    // This time the data is there before the read is sent; it waits in the unit until a read
    // collects it.
    instrument_->SendMidiIn({0x08, 0x80, 0x3C, 0x00});
    Send(strict);
    AdvanceMs(1);
    ASSERT_TRUE(strict.Done());
    EXPECT_EQ(strict.Bulk().Hdr.Status, USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_EQ(strict.status, STATUS_UNSUCCESSFUL);
}

struct MidiCase {
    Instrument::MidiOutWiring wiring;
    bool looped;
};

class MidiOut : public UsbBusTest, public testing::WithParamInterface<MidiCase> {};

// What is written to MIDI OUT ends up in exactly one place: the recorder, or the MIDI IN endpoint
// when the instrument is wired as a loop.
TEST_P(MidiOut, GoesToTheRecorderOrBackToMidiIn) {
    Plug();
    Configure();
    instrument_->SetMidiOut(GetParam().wiring);
    std::vector<USBD_PIPE_HANDLE> midi = SelectInterface(2, 0);
    const std::vector<uint8_t> packets = {0x09, 0x90, 0x40, 0x7F, 0x08, 0x80, 0x40, 0x00};
    AsyncTransfer& read = BulkTransfer(midi[1], true, std::vector<uint8_t>(32));
    AsyncTransfer& write = BulkTransfer(midi[0], false, packets);
    // The read goes out first, so it is already waiting when the written bytes come back, and both
    // finish within the same millisecond.
    Send(read);
    Send(write);
    AdvanceMs(1);
    ASSERT_TRUE(write.Done());
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.Bulk().TransferBufferLength, 8u);
    if (GetParam().looped) {
        ASSERT_TRUE(read.Done());
        EXPECT_EQ(std::vector<uint8_t>(read.data.begin(), read.data.begin() + read.Bulk().TransferBufferLength),
                  packets);
        EXPECT_TRUE(instrument_->RecordedMidiOut().empty());
    } else {
        EXPECT_FALSE(read.Done());
        EXPECT_EQ(instrument_->RecordedMidiOut(), packets);
    }
}

INSTANTIATE_TEST_SUITE_P(Wirings, MidiOut,
                         testing::Values(MidiCase{Instrument::MidiOutWiring::Recorder, false},
                                         MidiCase{Instrument::MidiOutWiring::LoopToMidiIn, true}));

// A stall halts the pipe on the host's side. Transfers then fail without reaching the wire until a
// reset clears it, and the reset is refused while anything waits on the pipe.
TEST_F(UsbBus, AStalledEndpointHaltsThePipeUntilItIsResetWhileIdle) {
    Plug();
    Configure();
    std::vector<USBD_PIPE_HANDLE> midi = SelectInterface(2, 0);
    instrument_->StallEndpoint(Instrument::kMidiOutEndpoint);
    AsyncTransfer& first = BulkTransfer(midi[0], false, {0x09, 0x90, 0x40, 0x7F});
    Send(first);
    AdvanceMs(1);
    ASSERT_TRUE(first.Done());
    EXPECT_EQ(first.Bulk().Hdr.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(first.status, STATUS_UNSUCCESSFUL);

    AsyncTransfer& second = BulkTransfer(midi[0], false, {0x09, 0x90, 0x40, 0x7F});
    Send(second);
    // Completed within the call, with no frame in between: the halted pipe answers by itself and
    // the unit is not asked.
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(second.Bulk().Hdr.Status, USBD_STATUS_ENDPOINT_HALTED);

    // A reset needs an idle pipe.
    AsyncTransfer& read = BulkTransfer(midi[1], true, std::vector<uint8_t>(32));
    Send(read);
    _URB_PIPE_REQUEST reset{};
    reset.Hdr.Length = sizeof(reset);
    reset.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    // Aimed at the IN pipe, which is not halted but has a read waiting; that alone makes the reset
    // busy.
    reset.PipeHandle = midi[1];
    EXPECT_FALSE(NT_SUCCESS(Submit(reinterpret_cast<PURB>(&reset))));
    EXPECT_EQ(reset.Hdr.Status, USBD_STATUS_ERROR_BUSY);
    // Ends the waiting read, which would otherwise stay on its pipe to the end of the test.
    IoCancelIrp(read.irp);

    // The same URB is used again for the halted pipe. The old error is cleared so that the status
    // checked below is the new one.
    reset.Hdr.Status = 0;
    reset.PipeHandle = midi[0];
    EXPECT_EQ(Submit(reinterpret_cast<PURB>(&reset)), STATUS_SUCCESS);
    EXPECT_EQ(reset.Hdr.Status, USBD_STATUS_SUCCESS);
    // The reset is more than host bookkeeping: it sends CLEAR_FEATURE for the endpoint halt, with
    // the endpoint address in wIndex, so that both sides leave the halt together.
    EXPECT_EQ(Setups().back().setup,
              (usb::SetupPacket{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                                Instrument::kMidiOutEndpoint, 0}));
    AsyncTransfer& third = BulkTransfer(midi[0], false, {0x09, 0x90, 0x40, 0x7F});
    Send(third);
    AdvanceMs(1);
    EXPECT_EQ(third.status, STATUS_SUCCESS);
    // Only the third write arrived. The stalled one and the one refused by the halted pipe left no
    // bytes, or there would be 8 or 12.
    EXPECT_EQ(instrument_->RecordedMidiOut().size(), 4u);
}

// ---------------------------------------------------------------------------
// Packet faults and the unit leaving the bus

TEST_F(UsbBus, FailedAndShortenedPacketsAreReportedPerPacket) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    // The faults act in sequence: the first two packets fail outright, then the shortening applies
    // to the first one that gets through and cuts it to 20 audio frames.
    instrument_->FailPackets(Instrument::kCaptureEndpoint, 2);
    instrument_->ShortenPackets(1, 20);
    AsyncTransfer& some = Isochronous(capture, true, 4, kFullSpeedPacket);
    Send(some);
    AdvanceMs(6);
    ASSERT_TRUE(some.Done());
    auto& iso = some.Iso();
    EXPECT_EQ(iso.Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(some.status, STATUS_SUCCESS);
    // Two of four packets failed and the URB still succeeds. The short packet is not an error; an
    // isochronous IN packet may carry less than its slot.
    EXPECT_EQ(iso.ErrorCount, 2u);
    EXPECT_EQ(iso.IsoPacket[0].Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(iso.IsoPacket[0].Length, 0u);
    EXPECT_EQ(iso.IsoPacket[1].Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(iso.IsoPacket[2].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(iso.IsoPacket[2].Length, 20u * 6);  // the first packet that gets through is the short one
    // Back to the normal size, at least 44 frames: the shortening was used up by one packet.
    EXPECT_GE(iso.IsoPacket[3].Length, 44u * 6);

    // From here on every packet fails, and as corrupt data instead of no answer, which shows as a
    // CRC status.
    instrument_->FailPackets(Instrument::kCaptureEndpoint, UINT32_MAX, usb::Handshake::Corrupt);
    AsyncTransfer& all = Isochronous(capture, true, 2, kFullSpeedPacket);
    Send(all);
    AdvanceMs(4);
    ASSERT_TRUE(all.Done());
    // The URB itself fails only when none of its packets got through, in contrast to the partly
    // failed transfer above.
    EXPECT_EQ(all.Iso().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(all.Iso().IsoPacket[1].Status, USBD_STATUS_CRC);
    EXPECT_EQ(all.status, STATUS_UNSUCCESSFUL);
}

TEST_F(UsbBus, AUnitThatDropsOffTheBusFailsWaitingAndNewTransfers) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    AsyncTransfer& waiting = Isochronous(capture, true, 4, kFullSpeedPacket);
    Send(waiting);
    // The port status before the drop is the reference for the one after it.
    ULONG bits = 0;
    ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, ULONG(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));

    instrument_->DropOffBus();
    // The waiting transfer completes inside DropOffBus, not at its scheduled frame; the clock has
    // not moved.
    EXPECT_EQ(waiting.completions, 1);
    EXPECT_EQ(waiting.Iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(waiting.status, STATUS_DEVICE_NOT_CONNECTED);
    // The question is answered by the port and not by the unit, so it succeeds with the unit gone
    // and reports neither connected nor enabled.
    ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, 0u);
    EXPECT_FALSE(instrument_->IsAttached());
    AsyncTransfer& late = Isochronous(capture, true, 1, kFullSpeedPacket);
    Send(late);
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(late.Iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
}

// ---------------------------------------------------------------------------
// Control requests and the questions about the attachment

TEST_F(UsbBus, TheVendorRequestGoesOnTheWireAndAStallIsReported) {
    Plug();
    Configure();
    // Sends the request with no data stage and returns both results, the IRP's status and the
    // URB's, so that each call can be compared as a pair.
    auto vendor = [&](USHORT value) {
        URB request{};
        UsbBuildVendorRequest(&request, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                              Instrument::kVendorRequest, value, 0, nullptr, nullptr, 0, nullptr);
        NTSTATUS status = Submit(&request);
        return std::make_pair(status, request.UrbHeader.Status);
    };
    EXPECT_EQ(vendor(0x0102), std::make_pair(STATUS_SUCCESS, USBD_STATUS_SUCCESS));
    // 0x40 is a vendor request to the device, host to device. The value travels in wValue, and
    // wLength is 0.
    const usb::SetupPacket expected{0x40, 2, 0x0102, 0, 0};
    EXPECT_EQ(Setups().back().setup, expected);
    ASSERT_EQ(instrument_->VendorRequests().size(), 1u);
    EXPECT_EQ(instrument_->VendorRequests()[0].setup, expected);

    instrument_->StallVendorRequests(true);
    EXPECT_EQ(vendor(0x0102), std::make_pair(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID));
    // The stalled request is recorded as well: the unit saw it and answered with a stall, so it
    // did cross the wire.
    EXPECT_EQ(instrument_->VendorRequests().size(), 2u);
}

// Control transfers run on the bus's own schedule, as on Windows: the call
// answers STATUS_PENDING and the request completes later, at DISPATCH_LEVEL,
// on the bus thread, with no need for the clock to move. A driver that reads
// the result without waiting reads an unfinished request.
TEST_F(UsbBus, ControlRequestsCompleteLaterOnTheBusThread) {
    Plug();
    AsyncTransfer& read = NewTransfer();
    // The URB and its buffer belong to the transfer and not to a call frame, since the bus writes
    // to them after Send has returned.
    read.block.assign(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 0);
    read.data.assign(sizeof(USB_DEVICE_DESCRIPTOR), 0);
    UsbBuildGetDescriptorRequest(read.Urb(), USHORT(read.block.size()), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 read.data.data(), nullptr, ULONG(read.data.size()), nullptr);
    const uint64_t before = clock::Now();
    {
        // The bus cannot run the request while the test holds its lock.
        std::lock_guard<std::recursive_mutex> hold(controller_->Lock());
        Send(read);
        EXPECT_EQ(read.callStatus, STATUS_PENDING);
        EXPECT_FALSE(read.Done());
        EXPECT_EQ(read.data[0], 0) << "nothing is read before the bus ran the request";
    }
    // The lock was released at the end of the block above. Waiting while holding it would never
    // end, because the bus thread needs it to run the request.
    controller_->WaitForBusThread();
    ASSERT_TRUE(read.Done());
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.irql, DISPATCH_LEVEL);
    EXPECT_NE(read.completedOn, std::this_thread::get_id());
    // The first byte of a descriptor is its own length, 18, which shows that the data arrived
    // after the buffer was seen zeroed.
    EXPECT_EQ(read.data[0], sizeof(USB_DEVICE_DESCRIPTOR));
    EXPECT_EQ(clock::Now(), before);
}

// Selections, pipe resets and clear-stalls and abort pipe are passive-level
// requests on Windows: sent above it they are a verifier violation and fail.
TEST_F(UsbBus, PassiveLevelUrbsSentAboveItAreReportedAndFail) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    const struct {
        const char* what;
        USHORT function;
        USHORT length;
    } cases[] = {
        {"select interface", URB_FUNCTION_SELECT_INTERFACE, USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(1))},
        {"select configuration", URB_FUNCTION_SELECT_CONFIGURATION, USHORT(sizeof(_URB_SELECT_CONFIGURATION))},
        {"reset pipe and clear stall", URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sizeof(_URB_PIPE_REQUEST)},
        {"abort pipe", URB_FUNCTION_ABORT_PIPE, sizeof(_URB_PIPE_REQUEST)},
    };
    for (const auto& c : cases) {
        AsyncTransfer& t = NewTransfer();
        // The zeroed block leaves the alternate setting at 0 and the configuration descriptor
        // null. Had they been obeyed, the selections would have moved interface 1 away from
        // setting 1, which the last check would show.
        t.block.assign(c.length, 0);
        t.Urb()->UrbHeader.Length = c.length;
        t.Urb()->UrbHeader.Function = c.function;
        if (c.function == URB_FUNCTION_SELECT_INTERFACE) {
            t.Urb()->UrbSelectInterface.ConfigurationHandle = configurationHandle_;
            t.Urb()->UrbSelectInterface.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(1));
            t.Urb()->UrbSelectInterface.Interface.InterfaceNumber = 1;
        } else if (c.function != URB_FUNCTION_SELECT_CONFIGURATION) {
            t.Urb()->UrbPipeRequest.PipeHandle = capture;
        }
        KIRQL old;
        // Raised around the send only, since the level of the caller at that moment is what the
        // rule is about; waiting for the bus thread happens back at the old level.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Send(t);
        KeLowerIrql(old);
        controller_->WaitForBusThread();
        EXPECT_VIOLATION("USB_URB_ABOVE_PASSIVE_LEVEL");
        EXPECT_EQ(t.completions, 1) << c.what;
        EXPECT_TRUE(NT_ERROR(t.status)) << c.what;
    }
    // Interface 1 was put on setting 1 before the loop and must still be there.
    EXPECT_EQ(port_->SelectedAlternateSetting(1), 1) << "the refused requests changed nothing";
}

// In D1 to D3 the port is suspended: isochronous data stops, what waited
// fails, and requests that need the device fail at once; the frame number
// and abort pipe, which need no device, still work. D0 resumes the port.
TEST_F(UsbBus, ASuspendedPortMovesNothingAndFailsWhatNeedsTheDevice) {
    Plug();
    Configure();
    USBD_PIPE_HANDLE capture = SelectInterface(1, 1)[0];
    AsyncTransfer& waiting = Isochronous(capture, true, 4, kFullSpeedPacket);
    Send(waiting);
    POWER_STATE d;
    d.DeviceState = PowerDeviceD3;
    // Power requests go to the port's device object, as a function driver would pass them down.
    ASSERT_EQ(zx::io::SendPowerRequest(pdo_, IRP_MN_SET_POWER, DevicePowerState, d), STATUS_SUCCESS);
    EXPECT_TRUE(port_->IsSuspended());
    // The waiting transfer fails on suspending and is not kept for the resume, so a driver has to
    // send its transfers again after D0.
    EXPECT_EQ(waiting.completions, 1);
    EXPECT_EQ(waiting.Iso().Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);

    // Clears what was recorded up to here, so that the check for an empty wire covers the
    // suspended time only.
    port_->ClearWire();
    AsyncTransfer& late = Isochronous(capture, true, 1, kFullSpeedPacket);
    Send(late);
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(late.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(late.Iso().Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    NTSTATUS status = STATUS_SUCCESS;
    ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR), &status);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);
    _URB_GET_CURRENT_FRAME_NUMBER frame{};
    frame.Hdr.Length = sizeof(frame);
    frame.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(Submit(reinterpret_cast<PURB>(&frame)), STATUS_SUCCESS);
    _URB_PIPE_REQUEST abort{};
    abort.Hdr.Length = sizeof(abort);
    abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    abort.PipeHandle = capture;
    // Nothing waits on the pipe any more, and abort still succeeds, so a driver can run its normal
    // stop sequence while suspended.
    EXPECT_EQ(Submit(reinterpret_cast<PURB>(&abort)), STATUS_SUCCESS);
    AdvanceMs(10);
    EXPECT_TRUE(port_->Wire().empty()) << "nothing crosses the wire of a suspended port";

    d.DeviceState = PowerDeviceD0;
    ASSERT_EQ(zx::io::SendPowerRequest(pdo_, IRP_MN_SET_POWER, DevicePowerState, d), STATUS_SUCCESS);
    EXPECT_FALSE(port_->IsSuspended());
    // The handle from before the suspend still works. Neither the configuration nor the interface
    // has to be selected again after D0.
    AsyncTransfer& resumed = Isochronous(capture, true, 1, kFullSpeedPacket);
    Send(resumed);
    AdvanceMs(5);
    EXPECT_EQ(resumed.completions, 1);
    EXPECT_EQ(resumed.status, STATUS_SUCCESS);
}

TEST_F(UsbBus, FrameNumbersCountPerControllerAndAgreeWithTheBusInterface) {
    Plug(usb::Speed::High);
    controller_->SetFrameOffset(1000);
    // A second controller on the same clock with its own offset. After 25 ms one stands at 1000 +
    // 25 and the other at 7 + 25, so frame numbers of different controllers cannot be compared.
    usb::HostController other(u"Other", usb::Speed::Full);
    other.SetFrameOffset(7);
    AdvanceMs(25);
    _URB_GET_CURRENT_FRAME_NUMBER request{};
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    ASSERT_EQ(Submit(reinterpret_cast<PURB>(&request)), STATUS_SUCCESS);
    EXPECT_EQ(request.FrameNumber, 1025u);
    EXPECT_EQ(other.CurrentFrame(), 32u);

    USB_BUS_INTERFACE_USBDI_V1 bus{};
    IO_STACK_LOCATION query{};
    // The size, version and buffer for the answer travel in the stack location, and the bus fills
    // in the structure the Interface field points to.
    query.Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    query.Parameters.QueryInterface.Size = sizeof(bus);
    query.Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    query.Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    ASSERT_EQ(zx::io::SendPnpRequest(pdo_, IRP_MN_QUERY_INTERFACE, &query), STATUS_SUCCESS);
    ULONG frame = 0;
    EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
    // QueryBusTime and the URB must give the same number, since a driver may read one and schedule
    // by the other.
    EXPECT_EQ(frame, 1025u);
    // A successful query leaves the caller holding one reference to the interface.
    EXPECT_EQ(port_->BusInterfaceReferences(), 1);
}

// The speed of the connection takes both ends: highSpeed is TRUE only where the controller and the
// device both manage it. Where failQuery is set, queryStatus is the expected failure and highSpeed
// is not looked at.
struct SpeedCase {
    usb::Speed controller;
    bool deviceHighSpeed;
    bool failQuery;
    NTSTATUS queryStatus;
    BOOLEAN highSpeed;
};

class HighSpeedQuery : public UsbBusTest, public testing::WithParamInterface<SpeedCase> {};

TEST_P(HighSpeedQuery, AnswersTheConnectionSpeedOrFails) {
    Instrument::Options options;
    options.highSpeedCapable = GetParam().deviceHighSpeed;
    Plug(GetParam().controller, options);
    port_->FailHighSpeedQuery(GetParam().failQuery);
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    IO_STACK_LOCATION query{};
    query.Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    query.Parameters.QueryInterface.Size = 72;
    query.Parameters.QueryInterface.Version = 1;
    query.Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    ASSERT_EQ(zx::io::SendPnpRequest(pdo_, IRP_MN_QUERY_INTERFACE, &query), GetParam().queryStatus);
    // After a failed query the structure is still zeroed, so its routine pointers must not be
    // called.
    if (!NT_SUCCESS(GetParam().queryStatus)) return;
    EXPECT_EQ(bus.Size, 72);
    EXPECT_EQ(bus.IsDeviceHighSpeed(bus.BusContext), GetParam().highSpeed);
}

INSTANTIATE_TEST_SUITE_P(
    Attachments, HighSpeedQuery,
    testing::Values(SpeedCase{usb::Speed::High, true, false, STATUS_SUCCESS, TRUE},
                    SpeedCase{usb::Speed::Full, true, false, STATUS_SUCCESS, FALSE},
                    SpeedCase{usb::Speed::High, false, false, STATUS_SUCCESS, FALSE},
                    SpeedCase{usb::Speed::High, true, true, STATUS_NOT_SUPPORTED, FALSE}));

// Here fail makes the port refuse the query whatever its name, and status is the answer expected
// in that case or in the normal one.
struct NameCase {
    std::u16string name;
    bool fail;
    NTSTATUS status;
};

class ControllerName : public UsbBusTest, public testing::WithParamInterface<NameCase> {};

TEST_P(ControllerName, RepliesWithTheNameItsByteLengthOrAnError) {
    Plug(usb::Speed::Full, {}, GetParam().name);
    port_->FailControllerNameQuery(GetParam().fail);
    // Zeroed and larger than the 2046 bytes announced below, so the name read back as a string is
    // sure to meet a terminator.
    std::vector<uint8_t> buffer(2052, 0);
    NTSTATUS status = Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, buffer.data(),
                               reinterpret_cast<PVOID>(ULONG_PTR{2046}));
    ASSERT_EQ(status, GetParam().status);
    if (!NT_SUCCESS(status)) return;
    auto* reply = reinterpret_cast<PUSB_HUB_NAME>(buffer.data());
    // The length is in bytes and leaves out the terminator: 20 characters give 40.
    EXPECT_EQ(reply->ActualLength, GetParam().name.size() * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(reply->HubName)), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Names, ControllerName,
                         testing::Values(NameCase{u"Test Host Controller", false, STATUS_SUCCESS},
                                         NameCase{u"", false, STATUS_SUCCESS},
                                         NameCase{u"Test Host Controller", true, STATUS_UNSUCCESSFUL}));

// Nothing unknown may be left pending: an unknown control code, a missing URB and an unknown URB
// function each come back with an error.
TEST_F(UsbBus, UnknownRequestsAreCompletedWithAnError) {
    Plug();
    EXPECT_EQ(Internal(0x220FFF, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    // With no URB there is nowhere to put a USBD status, so the IRP's status is the only answer.
    EXPECT_EQ(Submit(nullptr), STATUS_INVALID_PARAMETER);
    _URB_HEADER odd{};
    // The header length is valid, so the refusal can only come from the function code.
    odd.Length = sizeof(odd);
    odd.Function = 0x0016;
    EXPECT_EQ(Submit(reinterpret_cast<PURB>(&odd)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.Status, USBD_STATUS_INVALID_URB_FUNCTION);
}

}  // namespace
}  // namespace zx::test
