// The driver's own clients as the channel bus calls them: the WaveCyclic
// stream's, the IRP-queue streams' and the ASIO session's nodes with their
// converters, per cycle and direction against memcpy of the same client
// bytes; the bus cycle of the largest transfer with two of them, as a share
// of the transfer's own duration; and the simulated machine's speed:
// seconds of four-unit streaming simulated per second of wall time in
// virtual mode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../tests/sys/engine/converter_stream_client.h"
#include "asio_session/asio_session.h"
#include "../tests/sys/engine/test_stream_client.h"
#include "device/device_instance.h"
#include "device/device_kind.h"
#include "driver/driver.h"
#include "engine/sample_converters.h"
#include "helpers/kernel_helpers.h"
#include "settings/device_config.h"
#include "settings/settings_store.h"
#include "streams/irp_streams.h"
#include "wave/channel_buffer.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/registry.h"

namespace {

using zx::test::ConverterStreamClient;
using zx::test::TestStreamClient;

constexpr double kTransferSeconds = 0.006;
constexpr ULONG kLargestFrames = 6 * 192;

// The capture of one transfer as the engine hands it to the bus: one run of
// contiguous frames standing for the transfer's packets. 264 frames are a
// 6-ms transfer at 44,100 Hz on a full-speed unit (6 packets of 44), 1,152
// one at 192,000 Hz on a high-speed unit (48 microframe packets of 24).
struct TransferShape {
    ULONG frames;
    ULONG packets;
};
TransferShape ShapeOf(ULONG frames) { return frames == 264 ? TransferShape{264, 6} : TransferShape{frames, 48}; }

class CaptureRun {
public:
    explicit CaptureRun(TransferShape shape)
        : frames_(shape.frames),
          blocks_(shape.packets, shape.frames / shape.packets),
          device_(size_t(shape.frames) * 6) {
        for (size_t i = 0; i < device_.size(); i++) device_[i] = UCHAR(i * 7);
    }
    void Deliver(CChannelBus& bus) const {
        bus.DistributeCaptureRun(device_.data(), frames_, blocks_.data(), ULONG(blocks_.size()));
    }
    ULONG Frames() const { return frames_; }

private:
    ULONG frames_;
    std::vector<ULONG> blocks_;
    std::vector<UCHAR> device_;
};

// The unit's configuration as the clients read it.
class BenchConfig final : public CDeviceConfig {
public:
    explicit BenchConfig(ULONG rate, bool wideAsioSamples) {
        record = {};
        record.wideSamples = wideAsioSamples ? 1 : 0;
        settings = &record;
        sampleRate = rate;
        highSpeed = 1;
        hasCaptureInterface = hasRenderInterface = 1;
        runAltSetting = 1;
        idleAltSetting = 0;
        owner = nullptr;
    }
    SettingsRecord record;
};

PcmFormat StereoPcm(ULONG rate, ULONG width) {
    PcmFormat pcm{};
    pcm.format.wFormatTag = WAVE_FORMAT_PCM;
    pcm.format.nChannels = 2;
    pcm.format.nSamplesPerSec = rate;
    pcm.format.wBitsPerSample = USHORT(8 * width);
    pcm.format.nBlockAlign = USHORT(2 * width);
    pcm.format.nAvgBytesPerSec = rate * 2 * width;
    UpdateSampleType(&pcm);
    return pcm;
}

// Puts the registrations' nodes on the bus's lists in the order given, as
// registration would, without starting an engine.
void LinkRegistrations(CChannelBus& bus, std::initializer_list<const ClientRegistration*> registrations) {
    for (LONG list = 0; list < BUS_LIST_COUNT; list++) {
        CChannelSlotNode** tail = &bus.lists[list];
        *tail = nullptr;
        for (const ClientRegistration* r : registrations)
            if (CChannelSlotNode* node = r->slot[list]) {
                node->next = nullptr;
                *tail = node;
                tail = &node->next;
            }
    }
}

// A WaveCyclic stream pair (render and capture buffers) in a stereo format,
// running, its memory 100 ms as the stream would have it; the buffers'
// nodes are the driver's.
class WaveClient {
public:
    WaveClient(CChannelBus& bus, BenchConfig& config, ULONG width) {
        const PcmFormat pcm = StereoPcm(config.sampleRate, width);
        for (CChannelBuffer* b : {&render, &capture}) {
            const bool isRender = b == &render;
            if (isRender) b->InitRender(&bus, &config, 0, 2);
            else b->InitCapture(&bus, &config, 0, 2);
            memory[isRender].assign(config.sampleRate / 10 * pcm.format.nBlockAlign, UCHAR(0x35));
            b->base = memory[isRender].data();
            b->size = ULONG(memory[isRender].size());
            b->end = b->base + b->size;
            b->isRender = isRender ? 1 : 0;
            b->owner = nullptr;
            b->SetFormat(&pcm);
            b->Start();
            for (LONG c = 0; c < 2; c++)
                b->registration.slot[(isRender ? 0 : BUS_CAPTURE_LIST_BASE) + c] = &b->slotNodes[c];
        }
    }
    ~WaveClient() {
        for (CChannelBuffer* b : {&render, &capture}) b->base = b->end = nullptr;
    }
    CChannelBuffer render{}, capture{};
    std::vector<UCHAR> memory[2];
};

// The IRP-queue streams, each with one queued request large enough for
// every cycle the benchmark runs at the same place (the cycle does not
// advance them).
class IrpClient {
public:
    IrpClient(CChannelBus& bus, BenchConfig& config, ULONG width) {
        const PcmFormat pcm = StereoPcm(config.sampleRate, width);
        render.Init(&bus, &config);
        capture.Init(&bus, &config);
        CIrpStream* streams[] = {&render, &capture};
        for (int i = 0; i < 2; i++) {
            CIrpStream& s = *streams[i];
            SetStreamFormat(&s.format, &pcm);
            data[i].assign(size_t(kLargestFrames) * 2 * pcm.format.nBlockAlign, UCHAR(0x53));
            record[i] = {};
            record[i].byteCount = ULONG(data[i].size());
            record[i].systemAddress = ULONGLONG(ULONG_PTR(data[i].data()));
            irp[i].assign(sizeof(IRP), 0);
            PIRP request = reinterpret_cast<PIRP>(irp[i].data());
            request->AssociatedIrp.SystemBuffer = &record[i];
            s.pendingQueue.Append(request);
            CSpinLockGuard guard(&bus.lock);
            guard.Acquire();
            s.PrepareCursors();
            guard.Release();
            s.running.Set();
        }
    }
    CIrpRenderStream render;
    CIrpCaptureStream capture;
    std::vector<UCHAR> data[2], irp[2];
    StreamQueueRecord record[2];
};

// The ASIO session's nodes on a shared block of two capture and two render
// channel buffers of one channel each, running. The nodes make no sync step
// (that is the session's per-cycle bookkeeping, not the samples' work).
class AsioClient {
public:
    AsioClient(CChannelBus& bus, BenchConfig& config) {
        session.Init(&bus, &config);
        const ULONG bytes = config.record.wideSamples ? 4 : 2;
        block.assign(size_t(4) * 2 * kLargestFrames * bytes, UCHAR(0x3A));
        session.LayoutBuffers(block.data(), LONG(kLargestFrames));
        session.syncState = AsioSyncRunning;
        session.position = 0;
        for (LONG i = 0; i < session.channelCount; i++) session.nodes[i].primary = 0;
    }
    CAsioSession session;
    std::vector<UCHAR> block;
};

enum class Kind { WaveCyclic, IrpStreams, Asio, TestClientPaired };
const char* const kKindNames[] = {"WaveCyclic", "IRP streams", "ASIO session", "test client (paired)"};

// memcpy of `bytes` in this run: the best of several batches, in ns.
double MemcpyNs(size_t bytes) {
    std::vector<UCHAR> from(bytes, 1), to(bytes);
    double best = 1e30;
    for (int batch = 0; batch < 7; batch++) {
        const int reps = 2000;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; i++) {
            memcpy(to.data(), from.data(), bytes);
            benchmark::ClobberMemory();
        }
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / reps;
        best = std::min(best, ns);
    }
    return best;
}

// What the bus does to a client's nodes in one cycle, one direction at a
// time: capture is the cycle's begin and the run handed over; playback the
// cycle's begin and the nodes' render calls as the bus makes them (the
// pair's one pass when the lists pair, else each channel), without the
// bus's own clamp and pack. The figure is the client's bytes (both
// channels) over that time, against memcpy of as many bytes in this run.
// Arguments: client kind, sample width, frames, direction (0 capture, 1
// playback).
void ClientNodes(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    const ULONG width = ULONG(state.range(1));
    const TransferShape shape = ShapeOf(ULONG(state.range(2)));
    const bool playback = state.range(3) != 0;
    auto bus = std::make_unique<CChannelBus>();
    bus->Init(nullptr, nullptr);
    SelectSampleConverterLevel(InitSampleConverters());
    BenchConfig config(192000, width == 4);
    std::unique_ptr<WaveClient> wave;
    std::unique_ptr<IrpClient> irp;
    std::unique_ptr<AsioClient> asio;
    std::unique_ptr<ConverterStreamClient> test;
    switch (kind) {
    case Kind::WaveCyclic:
        wave = std::make_unique<WaveClient>(*bus, config, width);
        LinkRegistrations(*bus, {&wave->render.registration, &wave->capture.registration});
        break;
    case Kind::IrpStreams:
        irp = std::make_unique<IrpClient>(*bus, config, width);
        LinkRegistrations(*bus, {&irp->render.registration, &irp->capture.registration});
        break;
    case Kind::Asio:
        asio = std::make_unique<AsioClient>(*bus, config);
        LinkRegistrations(*bus, {&asio->session.registration});
        break;
    case Kind::TestClientPaired:
        test = std::make_unique<ConverterStreamClient>(width, 2, 2000, true);
        LinkRegistrations(*bus, {&test->registration});
        break;
    }
    const CaptureRun run(shape);
    std::vector<LONG> accumulator(2 * BUS_ACCUMULATOR_FRAMES);
    LONG* accumulator0 = accumulator.data();
    LONG* accumulator1 = accumulator.data() + BUS_ACCUMULATOR_FRAMES;
    const ULONG frames = shape.frames;
    CSpinLockGuard guard(&bus->lock);
    guard.Acquire();
    for (auto _ : state) {
        bus->BeginCycle(0);
        if (!playback) {
            run.Deliver(*bus);
        } else if (bus->ListsArePairs(0)) {
            for (CChannelSlotNode* node = bus->lists[0]; node; node = node->next)
                node->RenderPairFirst(accumulator0, accumulator1, frames);
        } else {
            for (CChannelSlotNode* node = bus->lists[0]; node; node = node->next)
                node->RenderFirst(accumulator0, frames);
            for (CChannelSlotNode* node = bus->lists[1]; node; node = node->next)
                node->RenderFirst(accumulator1, frames);
        }
        benchmark::ClobberMemory();
    }
    guard.Release();
    // memcpy's time over the cycle's, from the cycles' total wall time.
    const double memcpyNs = MemcpyNs(size_t(frames) * 2 * width);
    state.counters["of_memcpy"] =
        benchmark::Counter(memcpyNs * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["memcpy_ns"] = memcpyNs;
    state.SetLabel(std::string(kKindNames[int(kind)]) + (playback ? " playback" : " capture"));
}

void ClientNodeArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "width", "frames", "playback"});
    for (int kind = 0; kind < 4; kind++)
        for (int width = 2; width <= 4; width++) {
            if (Kind(kind) == Kind::Asio && width == 3) continue;  // ASIO samples are 2 or 4 bytes
            for (int frames : {264, 1152})
                for (int playback : {0, 1}) b->Args({kind, width, frames, playback});
        }
}
BENCHMARK(ClientNodes)->Apply(ClientNodeArgs)->Unit(benchmark::kNanosecond)->UseRealTime();

// One bus cycle of the largest transfer (6 ms at 192,000 Hz on a high-speed
// unit: 1,152 frames, captured in one run of 48 packets) with two clients
// of the driver: two WaveCyclic stream pairs, or one and the ASIO session
// (2-byte ASIO samples at width 2, else 4-byte), or as a reference two test
// clients pairing their nodes. Everything timed is driver code: the bus and
// the nodes with their converters. Arguments: clients (0 two WaveCyclic, 1
// WaveCyclic and ASIO, 2 two test clients), width.
void BusCycleLargestTransfer(benchmark::State& state) {
    const int clients = int(state.range(0));
    const ULONG width = ULONG(state.range(1));
    auto bus = std::make_unique<CChannelBus>();
    bus->Init(nullptr, nullptr);
    SelectSampleConverterLevel(InitSampleConverters());
    BenchConfig config(192000, width != 2);
    std::unique_ptr<WaveClient> first, second;
    std::unique_ptr<AsioClient> asio;
    std::unique_ptr<ConverterStreamClient> testFirst, testSecond;
    if (clients == 2) {
        testFirst = std::make_unique<ConverterStreamClient>(width, 2, 2000, true);
        testSecond = std::make_unique<ConverterStreamClient>(width, 2, 2000, true);
        LinkRegistrations(*bus, {&testFirst->registration, &testSecond->registration});
    } else {
        first = std::make_unique<WaveClient>(*bus, config, width);
        if (clients == 0) {
            second = std::make_unique<WaveClient>(*bus, config, width);
            LinkRegistrations(*bus, {&first->render.registration, &first->capture.registration,
                                     &second->render.registration, &second->capture.registration});
        } else {
            asio = std::make_unique<AsioClient>(*bus, config);
            LinkRegistrations(*bus,
                              {&first->render.registration, &first->capture.registration, &asio->session.registration});
        }
    }
    const CaptureRun run(ShapeOf(kLargestFrames));
    std::vector<UCHAR> out(kLargestFrames * 6);
    ULONG stamp = 0;
    for (auto _ : state) {
        CSpinLockGuard guard(&bus->lock);
        guard.Acquire();
        bus->BeginCycle(stamp++);
        run.Deliver(*bus);
        bus->MixRenderChannels(out.data(), kLargestFrames);
        bus->AdvanceCycle(kLargestFrames);
        guard.Release();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The cycle's time as a share of the transfer's duration, in percent.
    state.counters["share_pct"] = benchmark::Counter(double(state.iterations()) * kTransferSeconds / 100,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    static const char* const names[] = {"two WaveCyclic", "WaveCyclic and ASIO", "two test clients (paired)"};
    state.SetLabel(names[clients]);
}
BENCHMARK(BusCycleLargestTransfer)
    ->ArgNames({"clients", "width"})
    ->ArgsProduct({{0, 1, 2}, {2, 3, 4}})
    ->Unit(benchmark::kMicrosecond);

void MachineFourUnitsStreaming(benchmark::State& state) {
    zx::registry::ResetForTest();
    zx::machine::Machine machine;
    if (machine.LoadDriver(L"kxwm7394", DriverEntry) != STATUS_SUCCESS) {
        state.SkipWithError("driver did not load");
        return;
    }
    TestStreamClient clients[4];
    std::vector<CChannelBus*> buses;
    // The machine's default runs the pipes' completions of one frame end in
    // its period on threads of their own, so that the driver meets pipes
    // completing on several processors; the second case runs all of them one
    // after the other on the advancing thread.
    if (state.range(0) == 0) machine.SetCompletionThreadPeriod(0);
    for (auto& client : clients) {
        int unit = machine.PlugUnit();
        machine.Instrument(unit).LoopOutputToInput(100);
        CChannelBus* bus = &AdapterExtensionOf(machine.AdapterDevice(unit))->instance->device.engine.bus;
        if (!client.Attach(*bus)) {
            state.SkipWithError("the engine did not start");
            return;
        }
        buses.push_back(bus);
    }
    for (auto _ : state) zx::clock::AdvanceMs(1000);
    state.counters["simulated_s_per_wall_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // What came back bit-exact through each unit's loop, per simulated second.
    double looped = 0;
    for (const auto& client : clients) looped += double(client.capture[0].matched);
    state.counters["looped_frames_per_unit_s"] = looped / 4 / double(state.iterations());
    for (size_t i = 0; i < buses.size(); i++) clients[i].Detach(*buses[i]);
    machine.UnloadDriver();
}
BENCHMARK(MachineFourUnitsStreaming)
    ->ArgName("sampled_completion_threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();

}  // namespace
