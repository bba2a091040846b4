// The sample converters at the cycle sizes that occur (264 frames at
// 44,100 Hz, 1,152 at 192,000 Hz, both L1-resident) and at the bus's largest
// cycle (23,040 frames, from L2), against memcpy of the same client bytes
// taken in the same run. Buffers are page-aligned at fixed offsets, so that
// no run depends on where the allocator put them; repetitions run in random
// order and the table takes each case's median.
//
// Each case is what a client does in one cycle:
//   stereo capture / playback   a stereo interleaved client, both channels
//   mono fold-down              a mono capture client: device channel 0
//                               copied, channel 1 averaged in
// "per channel" is one converter call per channel; "one pass" converts both
// channels of the client in one call; "reference" is the scalar code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/sample_converters.h"

namespace {

constexpr ULONG DeviceStep = 6;
const ULONG Sizes[] = {264, 1152, 23040};
constexpr ULONG MaxFrames = 23040;

// One arena, page-aligned; every buffer at a fixed offset inside it. The
// offsets differ modulo 4 KiB, so that loads of one buffer do not alias the
// stores to another.
class Arena {
public:
    Arena() : base_(static_cast<UCHAR*>(std::aligned_alloc(4096, Bytes))) {
        std::mt19937 random(1);
        for (size_t i = 0; i < Bytes; i++) base_[i] = UCHAR(random());
    }
    ~Arena() { std::free(base_); }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Each region holds the largest cycle of the widest stereo client.
    static constexpr size_t Region = 64 * 4096;
    PUCHAR Client() { return base_ + 0 * Region; }
    PUCHAR Copy() { return base_ + 1 * Region + 0x440; }
    const UCHAR* Device() { return base_ + 2 * Region + 0x880; }
    // The two accumulators of a stereo pass lie apart by a distance that is
    // not a multiple of 4 KiB either, as the bus's two halves do.
    LONG* Accumulator(ULONG channel) {
        return reinterpret_cast<LONG*>(base_ + 3 * Region + 0xCC0 + channel * (MaxFrames * sizeof(LONG) + 0x400));
    }

private:
    static constexpr size_t Bytes = 4 * Region;
    UCHAR* base_;
};

Arena* g_arena;

using CaptureFn = void (*)(PUCHAR, PUCHAR, PUCHAR*, const UCHAR*, ULONG, ULONG, ULONG, ULONG);
using PlaybackFn = void (*)(const UCHAR*, const UCHAR*, const UCHAR*, LONG*, ULONG, ULONG, ULONG);

struct Case {
    std::string name;  // the row of the table
    ULONG channels;    // of the client buffer
    void (*run)(const Case&, ULONG frames, ULONG width);
    CaptureFn capture = nullptr;
    PlaybackFn playback = nullptr;
    bool onePass = false;
    bool reference = false;
};

void RunMemcpy(const Case& c, ULONG frames, ULONG width) {
    memcpy(g_arena->Copy(), g_arena->Client(), size_t(frames) * width * c.channels);
}

void RunStereoCapture(const Case& c, ULONG frames, ULONG width) {
    PUCHAR client = g_arena->Client();
    const ULONG stride = 2 * width;
    PUCHAR end = client + size_t(frames) * stride;
    if (c.onePass) {
        PUCHAR cursor = client;
        CopyDevice24ToStereoBuffer(client, end, &cursor, g_arena->Device(), frames, stride, width, DeviceStep);
        benchmark::DoNotOptimize(cursor);
        return;
    }
    for (ULONG ch = 0; ch < 2; ch++) {
        PUCHAR cursor = client + ch * width;
        c.capture(client + ch * width, end + ch * width, &cursor, g_arena->Device() + 3 * ch, frames, stride, width,
                  DeviceStep);
        benchmark::DoNotOptimize(cursor);
    }
}

void RunMonoFoldDown(const Case& c, ULONG frames, ULONG width) {
    PUCHAR client = g_arena->Client();
    PUCHAR end = client + size_t(frames) * width;
    if (c.onePass) {
        PUCHAR cursor = client;
        FoldDevice24ToMonoBuffer(client, end, &cursor, g_arena->Device(), frames, width, width, DeviceStep);
        benchmark::DoNotOptimize(cursor);
        return;
    }
    PUCHAR cursor = client;
    (c.reference ? ReferenceCopyDevice24ToBuffer : CopyDevice24ToBuffer)(client, end, &cursor, g_arena->Device(),
                                                                          frames, width, width, DeviceStep);
    cursor = client;
    (c.reference ? ReferenceAverageDevice24IntoBuffer : AverageDevice24IntoBuffer)(
        client, end, &cursor, g_arena->Device() + 3, frames, width, width, DeviceStep);
    benchmark::DoNotOptimize(cursor);
}

void RunStereoPlayback(const Case& c, ULONG frames, ULONG width) {
    const UCHAR* client = g_arena->Client();
    const ULONG stride = 2 * width;
    const UCHAR* end = client + size_t(frames) * stride;
    if (c.onePass) {
        (c.playback == AddBufferToInt32 ? AddStereoBufferToInt32 : ReadStereoBufferToInt32)(
            client, end, client, g_arena->Accumulator(0), g_arena->Accumulator(1), frames, stride, width);
        return;
    }
    for (ULONG ch = 0; ch < 2; ch++)
        c.playback(client + ch * width, end + ch * width, client + ch * width, g_arena->Accumulator(ch), frames,
                   stride, width);
}

std::vector<Case> Cases() {
    return {
        {"memcpy stereo", 2, RunMemcpy},
        {"memcpy mono", 1, RunMemcpy},
        {"capture copy, one pass", 2, RunStereoCapture, nullptr, nullptr, true},
        {"capture copy, per channel", 2, RunStereoCapture, CopyDevice24ToBuffer},
        {"capture copy, reference", 2, RunStereoCapture, ReferenceCopyDevice24ToBuffer, nullptr, false, true},
        {"capture average, per channel", 2, RunStereoCapture, AverageDevice24IntoBuffer},
        {"capture average, reference", 2, RunStereoCapture, ReferenceAverageDevice24IntoBuffer, nullptr, false,
         true},
        {"mono fold-down, one pass", 1, RunMonoFoldDown, nullptr, nullptr, true},
        {"mono fold-down, two calls", 1, RunMonoFoldDown},
        {"mono fold-down, reference", 1, RunMonoFoldDown, nullptr, nullptr, false, true},
        {"playback read, one pass", 2, RunStereoPlayback, nullptr, nullptr, true},
        {"playback read, per channel", 2, RunStereoPlayback, nullptr, ReadBufferToInt32},
        {"playback read, reference", 2, RunStereoPlayback, nullptr, ReferenceReadBufferToInt32, false, true},
        {"playback add, one pass", 2, RunStereoPlayback, nullptr, AddBufferToInt32, true},
        {"playback add, per channel", 2, RunStereoPlayback, nullptr, AddBufferToInt32},
        {"playback add, reference", 2, RunStereoPlayback, nullptr, ReferenceAddBufferToInt32, false, true},
    };
}

std::string Key(const std::string& name, ULONG frames, ULONG width) {
    return name + "/frames:" + std::to_string(frames) + "/width:" + std::to_string(width);
}

// Keeps the console output and each case's median time per iteration.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median[run.run_name.str()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;  // ns
};

}  // namespace

int main(int argc, char** argv) {
    Arena arena;
    g_arena = &arena;
    SelectSampleConverterLevel(InitSampleConverters());
    const std::vector<Case> cases = Cases();
    for (ULONG frames : Sizes) {
        for (ULONG width = 1; width <= 4; width++) {
            for (const Case& c : cases) {
                benchmark::RegisterBenchmark(Key(c.name, frames, width).c_str(),
                                             [&c, frames, width](benchmark::State& state) {
                                                 for (auto _ : state) {
                                                     c.run(c, frames, width);
                                                     benchmark::ClobberMemory();
                                                 }
                                             })
                    ->Unit(benchmark::kNanosecond);
            }
        }
    }
    // Repetitions in random order unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true",
                minTime = "--benchmark_min_time=0.02", aggregates = "--benchmark_display_aggregates_only=true";
    for (std::string* flag : {&repetitions, &interleave, &minTime, &aggregates}) {
        std::string prefix = flag->substr(0, flag->find('='));
        bool given = std::any_of(args.begin() + 1, args.end(),
                                 [&](const char* a) { return std::string(a).rfind(prefix, 0) == 0; });
        if (!given) args.insert(args.begin() + 1, flag->data());
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const char* const levels[] = {"scalar reference", "SSE2", "SSSE3", "SSE4.1"};
    printf("\nConverter kernels: %s\n", levels[CurrentSampleConverterLevel()]);
    for (ULONG frames : Sizes) {
        printf("\n%u frames: ns per client sample, and throughput as a fraction of memcpy of the same client bytes\n",
               frames);
        printf("%-30s %15s %15s %15s %15s\n", "case", "width 1", "width 2", "width 3", "width 4");
        for (const Case& c : cases) {
            if (c.run == RunMemcpy) continue;
            printf("%-30s", c.name.c_str());
            for (ULONG width = 1; width <= 4; width++) {
                auto base = reporter.median.find(Key(c.channels == 2 ? "memcpy stereo" : "memcpy mono", frames, width));
                auto own = reporter.median.find(Key(c.name, frames, width));
                if (base == reporter.median.end() || own == reporter.median.end() || own->second <= 0) {
                    printf(" %15s", "-");
                } else {
                    char cell[32];
                    snprintf(cell, sizeof(cell), "%.2f ns %.2f", own->second / (frames * c.channels),
                             base->second / own->second);
                    printf(" %15s", cell);
                }
            }
            printf("\n");
        }
    }
    return 0;
}
