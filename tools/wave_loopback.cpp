/*
 * Opens a loopback session for each unit found, streams them all in one run, then judges the
 * recordings one by one. A unit that can't be opened counts as a failure and the others go on.
 * Even after a failed run, what was recorded is still compared and, with --record, written. The
 * sessions own the streams and the audio, so they must outlive the raw pointers handed to the run.
 */
#include "wave_loopback.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "status_names.h"
#include "zx/wav_file.h"
#include "zx/win32.h"

namespace {

// 16 requests of 10 ms in flight on each pin, beside the pins' own 100 ms
// buffers: the one client thread that pumps every unit can be kept from
// running for more than 200 ms before a render pin runs dry or a capture pin
// drops frames.
const int kRequestDepth = 16;

void PrintSample(const char* what, const int32_t (&v)[2]) { printf("%s L %d, R %d", what, int(v[0]), int(v[1])); }

// What differed, for a recording that does not match.
void ReportMismatch(size_t unit, const zx::audio::LoopbackCheck& check, size_t frames, ULONG rate) {
    if (!check.aligned) {
        printf(
            "unit %zu: the recording does not match: the played audio was not found in it (%zu frames "
            "recorded, all silent before the end or starting too early)\n",
            unit, frames);
        return;
    }
    printf(
        "unit %zu: the recording does not match: %zu of %zu frames differ; the first difference is at frame %zu "
        "(%.3f s): ",
        unit, check.mismatches, frames, check.firstMismatch, double(check.firstMismatch) / rate);
    PrintSample("played", check.playedValue);
    if (check.recordingEnded) {
        // The shortfall is counted against what was played: 88200 frames played and 80000 compared
        // gives 8200 short.
        printf(", but the recording ends there (%zu frames short)\n", frames - check.compared);
        return;
    }
    PrintSample(", recorded", check.recordedValue);
    // Tested before the shift, so a passing disturbance is reported as such: a first difference at
    // 1000 with 50 differing frames ends at 1050, well inside 88200. When the differences reach
    // the end, the shift tells whether audio was inserted or lost; 441 frames at 44100 Hz are 10.0
    // ms.
    if (check.firstMismatch + check.differingFrames < frames) {
        printf("; %zu frames differ, then it matches again\n", check.differingFrames);
    } else if (check.shift > 0) {
        printf("; from there the played audio comes %td frames later (%.1f ms inserted)\n", check.shift,
               check.shift * 1000.0 / rate);
    } else if (check.shift < 0) {
        printf("; from there the played audio comes %td frames earlier (%.1f ms lost)\n", -check.shift,
               -check.shift * 1000.0 / rate);
    } else {
        printf("; it does not match again\n");
    }
}

// A silent file is played like any other; the check is that the recording
// stays silent.
bool CheckSilence(size_t unit, const std::vector<UCHAR>& recorded, const WAVEFORMATEX& w) {
    // Silence is all zero bytes in these signed formats, so one nonzero byte is sound. Dividing
    // its index by the block size gives the frame: byte 4100 at 8 bytes a frame lies in frame 512.
    for (size_t i = 0; i < recorded.size(); i++) {
        if (recorded[i] == 0) continue;
        printf("unit %zu: the file is silent but the recording is not: sound at frame %zu\n", unit, i / w.nBlockAlign);
        return false;
    }
    printf("unit %zu: the file is silent and so is the recording (%zu frames)\n", unit,
           recorded.size() / w.nBlockAlign);
    return true;
}

}  // namespace

int PlayAndRecord(const RunOptions& options) {
    zx::win32::Process process;
    auto scope = process.Enter();
    std::vector<zx::audio::UnitFilters> units = zx::audio::FindUnitFilters();
    printf("wave filters found on %zu unit(s)\n", units.size());
    std::vector<std::unique_ptr<zx::audio::LoopbackSession>> sessions;
    int failures = 0;
    for (size_t u = 0; u < units.size(); u++) {
        auto session = std::make_unique<zx::audio::LoopbackSession>();
        std::string what;
        // A nonzero error ends this unit's turn; `what` then names the step that failed, for the
        // message.
        if (DWORD error = zx::audio::OpenLoopback(session.get(), units[u], options.format, &what)) {
            printf("unit %zu: could not %s: %s\n", u + 1, what.c_str(), ErrorText(error).c_str());
            failures++;
            continue;
        }
        const WAVEFORMATEX& w = session->render.Wave();
        // The length is in frames: 2 s at 44100 Hz are 88200. The last argument differs from unit
        // to unit, while a file to play is the same for all of them.
        session->played = options.play.empty() ? zx::audio::GenerateTestAudio(
                                                     w, size_t(options.seconds * w.nSamplesPerSec), uint32_t(u + 1))
                                               : options.playAudio;
        printf("unit %zu: playing %.2f s on WaveOut1-1 and recording WaveIn1-1: %u-bit %s, %lu Hz\n", u + 1,
               double(session->played.size() / w.nBlockAlign) / w.nSamplesPerSec, unsigned(w.wBitsPerSample),
               w.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? "extensible" : "PCM",
               static_cast<unsigned long>(w.nSamplesPerSec));
        sessions.push_back(std::move(session));
    }
    // The code below reads running[0], so it needs at least one session.
    if (sessions.empty()) return failures;
    std::vector<zx::audio::LoopbackSession*> running;
    for (auto& s : sessions) running.push_back(s.get());

    zx::audio::RunOptions run;
    run.maxIdleRounds = 100;  // 10 s without a completed request
    run.progress = [&] {
        const WAVEFORMATEX& w = running[0]->render.Wave();
        // The render stream may not exist yet when progress is reported, which counts as nothing
        // played. Bytes divided by bytes per second give the seconds.
        double played = running[0]->out ? double(running[0]->out->Moved()) / w.nAvgBytesPerSec : 0;
        double total = double(running[0]->played.size()) / w.nAvgBytesPerSec;
        printf("\r  streaming: %.1f s of %.1f s played on unit 1", played, total);
        fflush(stdout);
    };
    // A fifth of a second in frames: 8820 at 44100 Hz, far more than the 134 frames by which
    // PlugLoopedUnit delays the loop.
    const ULONG tail = running[0]->render.Wave().nSamplesPerSec / 5;
    const bool ok = zx::audio::RunLoopback(running, tail, run, kRequestDepth);
    // The padding overwrites the rest of the longer progress line, which the carriage return
    // leaves on screen.
    printf("\r  streaming: done%30s\n", "");
    if (!ok) {
        for (size_t i = 0; i < running.size(); i++) {
            // A render error takes precedence over a capture error of the same unit. Units without
            // either print nothing, and the whole failed run counts once.
            const DWORD e = running[i]->out && running[i]->out->error() ? running[i]->out->error()
                            : running[i]->in                            ? running[i]->in->error()
                                                                        : 0;
            if (e) printf("unit %zu: a stream request failed: %s\n", i + 1, ErrorText(e).c_str());
        }
        printf("streaming failed\n");
        failures++;
    }
    for (size_t i = 0; i < running.size(); i++) {
        zx::audio::LoopbackSession& s = *running[i];
        // Without a capture stream there is no recording to judge or write.
        if (!s.in) continue;
        const WAVEFORMATEX& w = s.capture.Wave();
        // Each dropout counts as a failure of its own, beside the mismatch it may cause below.
        for (const auto& d : s.dropouts) {
            printf(
                "unit %zu: dropout: the render stream ran dry at %.3f s of the audio and played %zu frames "
                "(%.1f ms) of silence\n",
                i + 1, d.atSeconds, d.frames, d.frames * 1000.0 / w.nSamplesPerSec);
            failures++;
        }
        const size_t frames = s.played.size() / s.render.Wave().nBlockAlign;
        if (options.playSilent) {
            if (!CheckSilence(i + 1, s.in->Recorded(), w)) failures++;
        } else {
            auto check = zx::audio::CompareLoopback(s.played, s.in->Recorded(), w);
            // Both conditions are needed: the compared frames must be equal, and they must cover
            // everything that was played, so a recording that ends early does not pass.
            if (check.Exact() && check.compared == frames) {
                printf("unit %zu: the recording matches sample for sample (%zu frames, after %zu frames of delay)\n",
                       i + 1, check.compared, check.leadFrames);
            } else {
                ReportMismatch(i + 1, check, frames, w.nSamplesPerSec);
                failures++;
            }
        }
        // Written whether or not the recording matched, so a mismatch can be examined in the file.
        // The name is the one ParseRunOptions checked before the run.
        if (!options.record.empty()) {
            std::string error, path = RecordPath(options.record, int(i + 1));
            // The pins stream 24 valid bits in a 32-bit container.
            const USHORT valid = w.wBitsPerSample == 32 ? 24 : w.wBitsPerSample;
            if (zx::audio::WriteWav(path, w, valid, s.in->Recorded(), &error)) {
                printf("unit %zu: recording written to %s\n", i + 1, path.c_str());
            } else {
                printf("unit %zu: could not write %s: %s\n", i + 1, path.c_str(), error.c_str());
                failures++;
            }
        }
    }
    return failures;
}
