// Each converter over one bus cycle of 23040 frames of a stereo client
// buffer (both channels, as the bus calls them), and memcpy of the same
// client bytes as the baseline. After the runs a table gives each
// converter's throughput as a fraction of memcpy's at the same width.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/sample_converters.h"

namespace {

constexpr ULONG CycleFrames = 23040;
constexpr ULONG Channels = 2;
constexpr ULONG DeviceStep = 6;

struct Buffers {
    explicit Buffers(ULONG width)
        : width(width),
          stride(width * Channels),
          client(size_t(CycleFrames) * stride),
          clientCopy(client.size()),
          device(size_t(CycleFrames) * DeviceStep),
          accumulator(CycleFrames) {
        std::mt19937 random(width);
        for (UCHAR& b : client) b = UCHAR(random());
        for (UCHAR& b : device) b = UCHAR(random());
    }
    PUCHAR First(ULONG channel) { return client.data() + channel * width; }
    PUCHAR End(ULONG channel) { return First(channel) + client.size(); }
    ULONG width;
    ULONG stride;
    std::vector<UCHAR> client;
    std::vector<UCHAR> clientCopy;
    std::vector<UCHAR> device;
    std::vector<LONG> accumulator;
};

using CaptureFn = void (*)(PUCHAR, PUCHAR, PUCHAR*, const UCHAR*, ULONG, ULONG, ULONG, ULONG);
using PlaybackFn = void (*)(const UCHAR*, const UCHAR*, const UCHAR*, LONG*, ULONG, ULONG, ULONG);

void Finish(benchmark::State& state, const Buffers& b) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.client.size()));
}

void Memcpy(benchmark::State& state, ULONG width) {
    Buffers b(width);
    for (auto _ : state) {
        memcpy(b.clientCopy.data(), b.client.data(), b.client.size());
        benchmark::DoNotOptimize(b.clientCopy.data());
        benchmark::ClobberMemory();
    }
    Finish(state, b);
}

void Capture(benchmark::State& state, CaptureFn convert, ULONG width) {
    Buffers b(width);
    for (auto _ : state) {
        for (ULONG c = 0; c < Channels; c++) {
            PUCHAR cursor = b.First(c);
            convert(b.First(c), b.End(c), &cursor, b.device.data() + 3 * c, CycleFrames, b.stride, width, DeviceStep);
            benchmark::DoNotOptimize(cursor);
        }
        benchmark::ClobberMemory();
    }
    Finish(state, b);
}

void Playback(benchmark::State& state, PlaybackFn convert, ULONG width) {
    Buffers b(width);
    for (auto _ : state) {
        for (ULONG c = 0; c < Channels; c++)
            convert(b.First(c), b.End(c), b.First(c), b.accumulator.data(), CycleFrames, b.stride, width);
        benchmark::DoNotOptimize(b.accumulator.data());
        benchmark::ClobberMemory();
    }
    Finish(state, b);
}

// Keeps the console output and remembers each run's time per iteration.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

const char* const Converters[] = {"CopyDevice24ToBuffer", "AverageDevice24IntoBuffer", "ReadBufferToInt32",
                                  "AddBufferToInt32"};

std::string Name(const char* what, ULONG width) { return std::string(what) + "/width:" + std::to_string(width); }

}  // namespace

int main(int argc, char** argv) {
    for (ULONG width = 1; width <= 4; width++) {
        benchmark::RegisterBenchmark(Name("memcpy", width).c_str(), Memcpy, width);
        benchmark::RegisterBenchmark(Name(Converters[0], width).c_str(), Capture, CaptureFn(CopyDevice24ToBuffer),
                                     width);
        benchmark::RegisterBenchmark(Name(Converters[1], width).c_str(), Capture,
                                     CaptureFn(AverageDevice24IntoBuffer), width);
        benchmark::RegisterBenchmark(Name(Converters[2], width).c_str(), Playback, PlaybackFn(ReadBufferToInt32),
                                     width);
        benchmark::RegisterBenchmark(Name(Converters[3], width).c_str(), Playback, PlaybackFn(AddBufferToInt32),
                                     width);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\nThroughput as a fraction of memcpy of the same client bytes (%u stereo frames)\n", CycleFrames);
    printf("%-28s %8s %8s %8s %8s\n", "converter", "width 1", "width 2", "width 3", "width 4");
    for (const char* converter : Converters) {
        printf("%-28s", converter);
        for (ULONG width = 1; width <= 4; width++) {
            auto base = reporter.times.find(Name("memcpy", width));
            auto own = reporter.times.find(Name(converter, width));
            if (base == reporter.times.end() || own == reporter.times.end() || own->second <= 0)
                printf(" %8s", "-");
            else
                printf(" %8.2f", base->second / own->second);
        }
        printf("\n");
    }
    return 0;
}
