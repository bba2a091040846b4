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

// Each format both validates and opens a stream with the same answer: a
// malformed format is an invalid parameter, a well-formed one the pin does
// not take matches no range; neither is a shortage of memory, and a refused
// stream leaves nothing allocated.
TEST_F(WaveStreams, TheFormatTable) {
    Bind();
    const GUID float_ = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const struct {
        const char* what;
        Format format;
        NTSTATUS status;
    } cases[] = {
        {"16-bit stereo PCM", {}, STATUS_SUCCESS},
        {"24-bit stereo PCM", {.bits = 24}, STATUS_SUCCESS},
        {"32-bit stereo PCM", {.bits = 32}, STATUS_SUCCESS},
        {"extensible 24 in 32", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32}, STATUS_SUCCESS},
        {"extensible 16", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 16}, STATUS_SUCCESS},
        {"16-bit with block alignment 6", {.blockAlign = 6}, STATUS_INVALID_PARAMETER},
        {"mono", {.channels = 1}, STATUS_NO_MATCH},
        {"mono with block alignment 4", {.channels = 1, .blockAlign = 4}, STATUS_INVALID_PARAMETER},
        {"three channels", {.channels = 3}, STATUS_NO_MATCH},
        {"8-bit", {.bits = 8}, STATUS_NO_MATCH},
        {"20-bit", {.bits = 20, .blockAlign = 5}, STATUS_NO_MATCH},
        {"48,000 Hz on a 44,100 Hz unit", {.rate = 48000}, STATUS_NO_MATCH},
        {"FormatSize 81", {.formatSize = 81}, STATUS_INVALID_PARAMETER},
        {"float tag", {.tag = WAVE_FORMAT_IEEE_FLOAT, .bits = 32}, STATUS_NO_MATCH},
        {"float subtype", {.sub = float_}, STATUS_NO_MATCH},
        {"music major format", {.major = KSDATAFORMAT_TYPE_MUSIC}, STATUS_NO_MATCH},
        {"extensible with cbSize 21",
         {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32, .cbSize = 21},
         STATUS_INVALID_PARAMETER},
        {"extensible with FormatSize 100",
         {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32, .formatSize = 100},
         STATUS_INVALID_PARAMETER},
        {"extensible float", {.tag = WAVE_FORMAT_EXTENSIBLE, .bits = 32, .extensibleSub = float_}, STATUS_NO_MATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DataFormat f(c.format);
        EXPECT_EQ(miniport->ValidateFormat(2, f.Get()), c.status);
        EXPECT_EQ(Open(c.format), c.status);
        EXPECT_EQ(stream != nullptr, c.status == STATUS_SUCCESS);
        if (stream) {
            stream->Release();
            dma->Release();
            stream = nullptr;
            dma = nullptr;
        }
        EXPECT_EQ(render.base, nullptr);
    }
    // A subtype that is no wave format at all is an invalid parameter.
    EXPECT_EQ(Open({.sub = KSDATAFORMAT_SUBTYPE_ANALOG}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream, nullptr);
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

// A stopped stream changes format over the memory made at open (100 ms of
// the open format), as Windows' audio engine asks: every format whose frames
// fill that memory whole is taken, and the samples of a full lap and more
// stay inside it; one whose frames do not fill it is refused and nothing
// changes.
TEST_F(WaveStreams, FormatChangesKeepTheOpenMemoryAndStayInsideIt) {
    const struct {
        USHORT openBits, newBits;
        ULONG size;  // of the memory made at open
        NTSTATUS status;
    } cases[] = {
        {16, 32, 17640, STATUS_SUCCESS}, {16, 24, 17640, STATUS_SUCCESS},           {16, 16, 17640, STATUS_SUCCESS},
        {24, 16, 26460, STATUS_SUCCESS}, {24, 32, 26460, STATUS_INVALID_PARAMETER}, {32, 24, 35280, STATUS_SUCCESS},
        {32, 16, 35280, STATUS_SUCCESS},
    };
    Bind();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.openBits << " to " << c.newBits << " bits");
        ASSERT_EQ(Open({.bits = c.openBits}), STATUS_SUCCESS);
        ASSERT_EQ(render.size, c.size);
        DataFormat changed({.bits = c.newBits});
        EXPECT_EQ(stream->SetFormat(changed.Get()), c.status);
        const USHORT blockAlign = USHORT((c.status == STATUS_SUCCESS ? c.newBits : c.openBits) / 4);
        EXPECT_EQ(render.format.format.nBlockAlign, blockAlign);
        EXPECT_EQ(render.size, c.size) << "the memory stays";
        EXPECT_EQ(dma->BufferSize(), c.size);
        EXPECT_EQ(render.slotNodes[1].channelEnd, render.end + blockAlign / 2);
        // A lap and a half of reads from both channels wraps inside the memory.
        ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        const ULONG frames = c.size / blockAlign;
        std::vector<LONG> accumulator(frames + frames / 2);
        for (int channel = 0; channel < 2; channel++)
            EXPECT_EQ(render.slotNodes[channel].RenderFirst(accumulator.data(), ULONG(accumulator.size())), 1);
        render.Advance(frames);
        EXPECT_EQ(Position(), 0u) << "whole frames fill the memory";
        stream->Release();
        dma->Release();
        stream = nullptr;
        dma = nullptr;
        ASSERT_EQ(render.base, nullptr);
    }
}

// Only a stopped stream changes its format, and only to one the pin takes.
TEST_F(WaveStreams, FormatChangesOfARunningStreamOrToAFormatThePinRefusesChangeNothing) {
    Bind();
    ASSERT_EQ(Open({.bits = 16}), STATUS_SUCCESS);
    DataFormat mono({.channels = 1});
    EXPECT_EQ(stream->SetFormat(mono.Get()), STATUS_INVALID_PARAMETER);
    DataFormat wider({.bits = 32});
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetFormat(wider.Get()), STATUS_INVALID_DEVICE_REQUEST) << "not while running";
    EXPECT_EQ(render.format.format.nBlockAlign, 4);
    // The bus serves the channels registered at open: the buffer itself
    // refuses a format of another channel count.
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    PcmFormat monoFormat = render.format;
    monoFormat.format.nChannels = 1;
    monoFormat.format.nBlockAlign = 2;
    EXPECT_EQ(render.SetFormat(&monoFormat), 0u);
    EXPECT_EQ(render.format.format.nChannels, 2);
}

}  // namespace
}  // namespace zx::test
