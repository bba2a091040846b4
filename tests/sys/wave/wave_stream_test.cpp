// The WaveCyclic miniport's formats and streams over a channel buffer of a
// started unit: the format table, the buffer's size and wrap, the capture
// start offset, state changes and the position, notification interval and
// framing, the physical-position conversion, and format changes that the
// buffer's memory cannot serve.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_streaming.h"
#include "wave/channel_buffer.h"
#include "wave/miniport_wave_cyclic.h"
#include "wave/wave_cyclic_stream.h"

namespace zx::test {
namespace {

struct Format {
    USHORT tag = WAVE_FORMAT_PCM;
    USHORT channels = 2;
    ULONG rate = 44100;
    USHORT bits = 16;
    int blockAlign = -1;  // -1: channels x bits / 8
    USHORT cbSize = 22;
    ULONG formatSize = 0;  // 0: 82 for PCM, 104 for extensible
    GUID major = KSDATAFORMAT_TYPE_AUDIO;
    GUID sub = KSDATAFORMAT_SUBTYPE_PCM;
    GUID extensibleSub = KSDATAFORMAT_SUBTYPE_PCM;
};

// The data format as a client would send it, in 8-byte aligned memory.
struct DataFormat {
    explicit DataFormat(const Format& f) {
        memset(&bytes, 0, sizeof(bytes));
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE& x = bytes;
        x.DataFormat.MajorFormat = f.major;
        x.DataFormat.SubFormat = f.sub;
        x.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        const bool extensible = f.tag == WAVE_FORMAT_EXTENSIBLE;
        x.DataFormat.FormatSize = f.formatSize ? f.formatSize : extensible ? 104 : 82;
        WAVEFORMATEX& w = x.WaveFormatExt.Format;
        w.wFormatTag = f.tag;
        w.nChannels = f.channels;
        w.nSamplesPerSec = f.rate;
        w.wBitsPerSample = f.bits;
        w.nBlockAlign = USHORT(f.blockAlign >= 0 ? f.blockAlign : f.channels * f.bits / 8);
        w.nAvgBytesPerSec = f.rate * w.nBlockAlign;
        w.cbSize = extensible ? f.cbSize : 0;
        x.WaveFormatExt.Samples.wValidBitsPerSample = 24;
        x.WaveFormatExt.dwChannelMask = 3;
        x.WaveFormatExt.SubFormat = f.extensibleSub;
    }
    PKSDATAFORMAT Get() { return &bytes.DataFormat; }
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE bytes;
};

class WaveStreams : public EngineStreaming {
protected:
    // A miniport of the render row bound to a channel buffer of its own on
    // the unit's bus; it has no port, so the buffer notifies nobody.
    void Bind(const StreamSetup& setup = {}) {
        unit = PlugUnit(setup);
        config = &Device(unit).config;
        render.InitRender(&Engine(unit).bus, config, 0, 2);
        capture.InitCapture(&Engine(unit).bus, config, 0, 2);
        miniport = new (NonPagedPool, 'rCcP') CMiniportWaveCyclic(nullptr);
        miniport->NonDelegatingAddRef();
        row = WaveSubdeviceTable[0];
        row.recordChannels = 2;
        miniport->config = &row;
        miniport->deviceConfig = config;
        miniport->renderBuffer = &render;
        miniport->captureBuffer = &capture;
        render.owner = capture.owner = miniport;
    }
    void TearDown() override {
        if (stream) stream->Release();
        if (dma) dma->Release();
        if (miniport) miniport->NonDelegatingRelease();
        EngineStreaming::TearDown();
    }
    NTSTATUS Open(const Format& f, bool captureStream = false) {
        DataFormat format(f);
        PSERVICEGROUP group = nullptr;
        NTSTATUS status = miniport->NewStream(&stream, nullptr, NonPagedPool, captureStream ? 0 : 1,
                                              captureStream ? TRUE : FALSE, format.Get(), &dma, &group);
        EXPECT_EQ(group, nullptr);
        return status;
    }
    ULONG Position() {
        ULONG p = 0;
        stream->GetPosition(&p);
        return p;
    }

    int unit = -1;
    CDeviceConfig* config = nullptr;
    CChannelBuffer render{}, capture{};
    WaveSubdeviceConfig row;
    CMiniportWaveCyclic* miniport = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
};

TEST_F(WaveStreams, TheFormatTable) {
    Bind();
    const GUID float_ = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const struct {
        const char* what;
        Format format;
        bool accepted;
    } cases[] = {
        {"16-bit stereo PCM", {}, true},
        {"24-bit stereo PCM", {.bits = 24}, true},
        {"32-bit stereo PCM", {.bits = 32}, true},
        {"extensible 24 in 32", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32}, true},
        {"extensible 16", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 16}, true},
        {"16-bit with block alignment 6", {.blockAlign = 6}, false},
        {"mono", {.channels = 1}, false},
        {"three channels", {.channels = 3}, false},
        {"8-bit", {.bits = 8}, false},
        {"20-bit", {.bits = 20, .blockAlign = 5}, false},
        {"48,000 Hz on a 44,100 Hz unit", {.rate = 48000}, false},
        {"FormatSize 81", {.formatSize = 81}, false},
        {"float tag", {.tag = WAVE_FORMAT_IEEE_FLOAT}, false},
        {"music major format", {.major = KSDATAFORMAT_TYPE_MUSIC}, false},
        {"extensible with cbSize 21", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32, .cbSize = 21}, false},
        {"extensible with FormatSize 100", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32, .formatSize = 100}, false},
        {"extensible float", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32, .extensibleSub = float_}, false},
    };
    for (const auto& c : cases) {
        DataFormat f(c.format);
        EXPECT_EQ(miniport->ValidateFormat(2, f.Get()), c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER)
            << c.what;
    }
    // The stream refuses a subtype that is no wave format with
    // STATUS_INVALID_PARAMETER and every other refusal with
    // STATUS_INSUFFICIENT_RESOURCES; nothing is allocated.
    EXPECT_EQ(Open({.sub = KSDATAFORMAT_SUBTYPE_ANALOG}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Open({.sub = float_}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Open({.channels = 1}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(render.base, nullptr);
}

TEST_F(WaveStreams, ARenderBufferHolds100msAndWraps) {
    Bind();
    ASSERT_EQ(Open({.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32}), STATUS_SUCCESS);
    EXPECT_EQ(render.size, 35280u);
    EXPECT_EQ(dma->BufferSize(), 35280u);
    EXPECT_EQ(dma->SystemAddress(), render.base);
    // A second stream on the same direction finds the buffer open.
    PMINIPORTWAVECYCLICSTREAM second = nullptr;
    PDMACHANNEL secondDma = nullptr;
    PSERVICEGROUP group = nullptr;
    DataFormat f({.bits = 16});
    EXPECT_EQ(miniport->NewStream(&second, nullptr, NonPagedPool, 1, FALSE, f.Get(), &secondDma, &group),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    render.Advance(4410);
    EXPECT_EQ(Position(), 0u) << "4,410 frames of 8 bytes: once around";
    render.position = 35000;
    render.Advance(45);
    EXPECT_EQ(Position(), 80u);
    // Not running, the render nodes leave the mix to others.
    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    LONG accumulator[4] = {5, 5, 5, 5};
    EXPECT_EQ(render.slotNodes[0].RenderFirst(accumulator, 4), 0);
    EXPECT_EQ(accumulator[0], 5);
    render.Advance(45);
    EXPECT_EQ(Position(), 80u) << "a paused buffer does not move";
}

TEST_F(WaveStreams, StatesAndThePosition) {
    Bind();
    ASSERT_EQ(Open({.bits = 32}), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    render.Advance(100);
    EXPECT_EQ(Position(), 800u);
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Position(), 800u) << "RUN twice starts once";
    EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(Position(), 800u);
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Position(), 0u) << "PAUSE to RUN starts again at 0";
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(render.running.Get(), 0u);
    // 352,800 bytes of 8-byte frames at 44,100 Hz are one second.
    LONGLONG position = 352800;
    EXPECT_EQ(stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 10000000);
}

TEST_F(WaveStreams, NotificationIntervalAndFramingFollowTheBufferSizeIndex) {
    StreamSetup setup;
    setup.bufSize2 = 4;  // 2 ms per transfer
    Bind(setup);
    ASSERT_EQ(Open({.bits = 32}), STATUS_SUCCESS);
    ULONG framing = 0;
    EXPECT_EQ(stream->SetNotificationFreq(10, &framing), 2u);
    EXPECT_EQ(framing, 88u * 8);
}

TEST_F(WaveStreams, ACaptureStreamStaysSilentForItsStartOffset) {
    Bind();
    ASSERT_EQ(Open({.bits = 32}, true), STATUS_SUCCESS);
    const ULONG offset = ULONG(ComputeStartOffset(config));
    EXPECT_EQ(offset, 11u) << "full speed, buffer-size index 5: 8 + 3";
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    UCHAR packet[44 * 6];
    for (ULONG i = 0; i < sizeof(packet); i++) packet[i] = UCHAR(i + 1);
    auto cycle = [&] {
        CChannelBus& bus = Engine(unit).bus;
        CSpinLockGuard guard(&bus.lock);
        guard.Acquire();
        bus.BeginCycle(0);
        bus.DistributeCapture(packet, 44);
        bus.AdvanceCycle(44);
    };
    for (ULONG i = 0; i < offset; i++) {
        cycle();
        ASSERT_EQ(Position(), 0u) << "packet " << i;
    }
    cycle();
    EXPECT_EQ(Position(), 44u * 8);
    // Channel 0's first sample, in the top three bytes of its 32-bit container.
    EXPECT_EQ(capture.base[1], packet[0]);
    EXPECT_EQ(capture.base[3], packet[2]);
    EXPECT_EQ(capture.base[5], packet[3]) << "channel 1";
}

// Capture handed over in runs of several packets skips the same packets as
// one packet at a time: the run in which the start offset ends is written
// from the first frame after the skipped packets on, on both channels, by
// the one-pass pair and by the per-channel nodes alike.
TEST_F(WaveStreams, ACaptureRunSkipsTheStartOffsetsPacketsWithinIt) {
    Bind();
    ASSERT_EQ(Open({.bits = 16}, true), STATUS_SUCCESS);
    ASSERT_EQ(ComputeStartOffset(config), 11);
    ASSERT_EQ(capture.slotNodes[0].partner, &capture.slotNodes[1]) << "a stereo buffer pairs its nodes";
    // Blocks of 44 and 45 frames; frame f carries f + 1 on channel 0 and
    // -(f + 1) on channel 1, in the top 16 of the 24 bits.
    const ULONG blocks[] = {44, 45, 44, 44, 45, 44, 44, 44, 45, 44, 44, 45, 44, 44, 44, 45};
    ULONG total = 0, skipped = 0, first = 0;
    for (ULONG i = 0; i < 16; i++) total += blocks[i];
    for (ULONG i = 0; i < 11; i++) skipped += blocks[i];
    for (ULONG i = 0; i < 8; i++) first += blocks[i];
    std::vector<UCHAR> frames;
    for (ULONG f = 0; f < total; f++)
        for (int c = 0; c < 2; c++) {
            const LONG v = (c == 0 ? LONG(f + 1) : -LONG(f + 1)) * 256;
            for (int k = 0; k < 3; k++) frames.push_back(UCHAR(ULONG(v) >> (8 * k)));
        }
    CChannelBus& bus = Engine(unit).bus;
    for (const bool paired : {true, false}) {
        EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        RtlZeroMemory(capture.base, capture.size);
        capture.slotNodes[0].partner = paired ? &capture.slotNodes[1] : nullptr;
        EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        {
            // Two runs: 8 blocks, all skipped; then 8 more, 3 of them skipped.
            CSpinLockGuard guard(&bus.lock);
            guard.Acquire();
            bus.BeginCycle(0);
            bus.DistributeCaptureRun(frames.data(), first, blocks, 8);
            bus.AdvanceCycle(first);
            EXPECT_EQ(Position(), 0u) << paired;
            bus.BeginCycle(0);
            bus.DistributeCaptureRun(frames.data() + first * 6, total - first, blocks + 8, 8);
            bus.AdvanceCycle(total - first);
        }
        const ULONG written = total - skipped;
        EXPECT_EQ(Position(), written * 4) << paired;
        auto sample = [&](ULONG f, int c) {
            const UCHAR* p = capture.base + f * 4 + c * 2;
            return SHORT(p[0] | p[1] << 8);
        };
        for (ULONG f = 0; f < written; f++) {
            ASSERT_EQ(sample(f, 0), SHORT(skipped + f + 1)) << paired << " frame " << f;
            ASSERT_EQ(sample(f, 1), SHORT(-SHORT(skipped + f + 1))) << paired << " frame " << f;
        }
        EXPECT_EQ(sample(written, 0), 0) << paired;
    }
}

// The memory stays as it was made at open: a format it cannot hold whole
// frames of, or not 100 ms of, is refused and nothing changes.
TEST_F(WaveStreams, AFormatTheOpenMemoryCannotServeIsRefused) {
    Bind();
    ASSERT_EQ(Open({.bits = 24}), STATUS_SUCCESS);
    EXPECT_EQ(render.size, 26460u);
    DataFormat wider({.bits = 32});
    EXPECT_EQ(stream->SetFormat(wider.Get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(render.format.format.nBlockAlign, 6);
    DataFormat narrower({.bits = 16});
    EXPECT_EQ(stream->SetFormat(narrower.Get()), STATUS_SUCCESS);
    EXPECT_EQ(render.format.format.nBlockAlign, 4);
    EXPECT_EQ(render.slotNodes[1].channelEnd, render.end + 2);
    DataFormat mono({.channels = 1});
    EXPECT_EQ(stream->SetFormat(mono.Get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetFormat(narrower.Get()), STATUS_INVALID_DEVICE_REQUEST) << "not while running";
}

}  // namespace
}  // namespace zx::test
