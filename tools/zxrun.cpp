// Runs the package on a simulated machine in real time: loads the kernel
// driver, plugs units with their outputs looped to their inputs, talks to
// each unit's control device as a user-mode client would, then plays audio
// through every unit's WaveOut1-1 with the Windows audio client while it
// records the unit's WaveIn1-1, and says whether each recording matches what
// was played sample for sample (after the loop's delay and the capture's
// start offset). Then a short MIDI sequence sent through each unit's MIDI
// requests comes back through the instrument's MIDI loopback over a MIDI
// cable, and the run says whether every byte arrived in order. Then the
// reference ASIO host streams through all units via COM and the ASIO driver
// and reports the latencies, the loopback and the bufferSwitch lateness.
// Last it unplugs the units, unloads the driver and prints what the
// platform's checks found. Each unit after the first sits on a host
// controller of its own, so that the ASIO driver joins them all.
//
//   zxrun [--units N] [--bits 16|24|32] [--pcm] [--seconds S]
//         [--play FILE.wav] [--record FILE.wav] [--asio-seconds S] [--asio32]
//
//   --units N     N = 1 to 5 (a fifth unit finds no control device)
//   --bits B      the pins' container size (default 32: 24 valid bits)
//   --pcm         WAVE_FORMAT_PCM instead of WAVE_FORMAT_EXTENSIBLE
//   --seconds S   length of the generated audio (default 2)
//   --play F      play this stereo WAV file (at the unit's rate) instead
//   --record F    write each unit's recording (unit n > 1 gets "-n" before
//                 the extension)
//   --asio-seconds S  length of the ASIO run (default 3; 0 leaves it out)
//   --asio32      the ASIO run with the 32-bit build in a 32-bit process
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "driver/driver.h"
#include "asio_run.h"
#include "midi_loopback.h"
#include "public/asio_records.h"
#include "public/ioctl.h"
#include "public/settings_record.h"
#include "public/shared_records.h"
#include "zx/audio_client.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/verifier.h"
#include "zx/wav_file.h"
#include "zx/win32.h"

namespace {

struct Options {
    int units = 1;
    zx::audio::SampleFormat format;
    double seconds = 2;
    std::string play;
    std::string record;
    AsioRunOptions asio;
};

int Usage() {
    fprintf(stderr,
            "usage: zxrun [--units N] [--bits 16|24|32] [--pcm] [--seconds S] [--play FILE.wav] [--record FILE.wav]\n"
            "             [--asio-seconds S] [--asio32]\n");
    return 2;
}

std::string RecordPath(const std::string& path, int unit) {
    if (unit == 1) return path;
    const size_t dot = path.rfind('.');
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "-%d", unit);
    std::string out = path;
    out.insert(dot == std::string::npos ? out.size() : dot, suffix);
    return out;
}

void TalkToControlDevices(zx::machine::Machine& machine, int units) {
    for (int n = 1; n <= units; n++) {
        std::u16string path = u"\\DosDevices\\Kxwm7394";
        char digits[16];
        snprintf(digits, sizeof(digits), "%03d", n);
        for (const char* d = digits; *d; d++) path += char16_t(*d);
        HANDLE handle = nullptr;
        NTSTATUS status = machine.Open(reinterpret_cast<const wchar_t*>(path.c_str()), &handle);
        printf("open control device %03d: status 0x%08X\n", n, unsigned(status));
        if (!NT_SUCCESS(status)) continue;
        UCHAR out[8];
        ULONG_PTR information = 0;
        status = machine.DeviceControl(handle, IOCTL_NOP_1, nullptr, 0, out, sizeof(out), &information);
        printf("  no-operation request: status 0x%08X, %lu bytes\n", unsigned(status),
               static_cast<unsigned long>(information));
        // What an ASIO host would be told of the unit: its rate, the
        // latencies and the buffer sizes of the settings in force.
        ValueRecord rate{};
        LatencyRecord latency{};
        BufferSizeRecord sizes{};
        if (NT_SUCCESS(machine.DeviceControl(handle, IOCTL_GET_SAMPLE_RATE, &rate, sizeof(rate), &rate, sizeof(rate),
                                             &information)) &&
            NT_SUCCESS(machine.DeviceControl(handle, IOCTL_ASIO_GET_LATENCIES, &latency, sizeof(latency), &latency,
                                             sizeof(latency), &information)) &&
            NT_SUCCESS(machine.DeviceControl(handle, IOCTL_ASIO_GET_BUFFER_SIZES, &sizes, sizeof(sizes), &sizes,
                                             sizeof(sizes), &information)) &&
            rate.value != 0) {
            printf("  %lu Hz; latency in %ld, out %ld samples (%.2f and %.2f ms); ASIO buffer %ld frames "
                   "(%ld to %ld, step %ld)\n",
                   static_cast<unsigned long>(rate.value), static_cast<long>(latency.inputLatency),
                   static_cast<long>(latency.outputLatency), latency.inputLatency * 1000.0 / rate.value,
                   latency.outputLatency * 1000.0 / rate.value, static_cast<long>(sizes.preferredSize),
                   static_cast<long>(sizes.minSize), static_cast<long>(sizes.maxSize),
                   static_cast<long>(sizes.granularity));
        }
        machine.Close(handle);
    }
}

// Plays and records through every unit at once; 0 when every recording
// matches.
int PlayAndRecord(const Options& options) {
    zx::win32::Process process;
    auto scope = process.Enter();
    std::vector<zx::audio::UnitFilters> units = zx::audio::FindUnitFilters();
    printf("wave filters found on %zu unit(s)\n", units.size());
    std::vector<std::unique_ptr<zx::audio::LoopbackSession>> sessions;
    std::vector<zx::audio::LoopbackSession*> running;
    int failures = 0;
    for (size_t u = 0; u < units.size(); u++) {
        auto session = std::make_unique<zx::audio::LoopbackSession>();
        std::string what;
        DWORD error = zx::audio::OpenLoopback(session.get(), units[u], options.format, &what);
        if (error) {
            printf("unit %zu: could not %s: error %lu\n", u + 1, what.c_str(), static_cast<unsigned long>(error));
            failures++;
            continue;
        }
        const WAVEFORMATEX& w = session->render.Wave();
        if (!options.play.empty()) {
            ULONG fileRate = 0;
            if (!zx::audio::ReadWav(options.play, w, &session->played, &fileRate, &what)) {
                printf("unit %zu: %s: %s\n", u + 1, options.play.c_str(), what.c_str());
                failures++;
                continue;
            }
            if (fileRate != w.nSamplesPerSec) {
                printf("unit %zu: %s is at %lu Hz, the unit at %lu Hz\n", u + 1, options.play.c_str(),
                       static_cast<unsigned long>(fileRate), static_cast<unsigned long>(w.nSamplesPerSec));
                failures++;
                continue;
            }
        } else {
            // A generated WAV file, played as a given one would be.
            char path[64];
            snprintf(path, sizeof(path), "/tmp/zxrun-%d-%zu.wav", int(getpid()), u + 1);
            std::vector<UCHAR> generated =
                zx::audio::GenerateTestAudio(w, size_t(options.seconds * w.nSamplesPerSec), uint32_t(u + 1));
            ULONG fileRate = 0;
            bool ok = zx::audio::WriteWav(path, w, generated, &what) &&
                      zx::audio::ReadWav(path, w, &session->played, &fileRate, &what);
            unlink(path);
            if (!ok) {
                printf("unit %zu: the generated WAV file: %s\n", u + 1, what.c_str());
                failures++;
                continue;
            }
        }
        printf("unit %zu: playing %.2f s on WaveOut1-1 and recording WaveIn1-1: %u-bit %s, %lu Hz\n", u + 1,
               double(session->played.size() / w.nBlockAlign) / w.nSamplesPerSec, unsigned(w.wBitsPerSample),
               w.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? "extensible" : "PCM", static_cast<unsigned long>(w.nSamplesPerSec));
        running.push_back(session.get());
        sessions.push_back(std::move(session));
    }
    if (running.empty()) return failures ? 1 : 0;

    zx::audio::RunOptions run;
    run.maxIdleRounds = 100;  // 10 s without a completed request
    run.progress = [&] {
        const WAVEFORMATEX& w = running[0]->render.Wave();
        double played = running[0]->out ? double(running[0]->out->Moved()) / w.nAvgBytesPerSec : 0;
        double total = double(running[0]->played.size()) / w.nAvgBytesPerSec;
        printf("\r  streaming: %.1f s of %.1f s played on unit 1", played, total);
        fflush(stdout);
    };
    const ULONG tail = running[0]->render.Wave().nSamplesPerSec / 5;
    bool ok = zx::audio::RunLoopback(running, tail, run);
    printf("\r  streaming: done%30s\n", "");
    if (!ok) {
        printf("streaming failed\n");
        failures++;
    }
    for (size_t i = 0; i < running.size(); i++) {
        zx::audio::LoopbackSession& s = *running[i];
        if (!s.in) continue;
        auto check = zx::audio::CompareLoopback(s.played, s.in->Recorded(), s.capture.Wave());
        const size_t frames = s.played.size() / s.render.Wave().nBlockAlign;
        if (check.Exact() && check.compared == frames) {
            printf("unit %zu: the recording matches sample for sample (%zu frames, after %zu frames of delay)\n",
                   i + 1, check.compared, check.leadFrames);
        } else {
            printf("unit %zu: the recording does not match: %s, %zu of %zu frames compared, %zu mismatches "
                   "(first at frame %zu)\n",
                   i + 1, check.aligned ? "aligned" : "played audio not found", check.compared, frames,
                   check.mismatches, check.firstMismatch);
            failures++;
        }
        if (!options.record.empty()) {
            std::string error, path = RecordPath(options.record, int(i + 1));
            if (zx::audio::WriteWav(path, s.capture.Wave(), s.in->Recorded(), &error))
                printf("unit %zu: recording written to %s\n", i + 1, path.c_str());
            else
                printf("unit %zu: could not write %s: %s\n", i + 1, path.c_str(), error.c_str()), failures++;
        }
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--units" && hasValue) options.units = atoi(argv[++i]);
        else if (a == "--bits" && hasValue) options.format.bits = USHORT(atoi(argv[++i]));
        else if (a == "--pcm") options.format.extensible = false;
        else if (a == "--seconds" && hasValue) options.seconds = atof(argv[++i]);
        else if (a == "--play" && hasValue) options.play = argv[++i];
        else if (a == "--record" && hasValue) options.record = argv[++i];
        else if (a == "--asio-seconds" && hasValue) options.asio.seconds = atof(argv[++i]);
        else if (a == "--asio32") options.asio.wow64 = true;
        else return Usage();
    }
    if (options.units < 1 || options.units > 5) return Usage();
    if (options.format.bits != 16 && options.format.bits != 24 && options.format.bits != 32) return Usage();
    if (!(options.seconds > 0 && options.seconds <= 600)) return Usage();
    if (!(options.asio.seconds >= 0 && options.asio.seconds <= 600)) return Usage();

    zx::clock::SetMode(zx::clock::Mode::RealTime);
    int failures = 0;
    {
        zx::machine::Machine machine;
        NTSTATUS status = machine.LoadDriver(L"kxwm7394", DriverEntry);
        printf("driver loaded: status 0x%08X\n", unsigned(status));
        if (!NT_SUCCESS(status)) return 1;

        PlugLoopedUnits(machine, options.units);
        TalkToControlDevices(machine, options.units);
        failures += PlayAndRecord(options);
        failures += RunMidiLoopbacks(machine, options.units);
        if (options.asio.seconds > 0) failures += RunAsioLoopback(options.asio);
        auto problems = machine.UnloadDriver();
        printf("driver unloaded: %zu problem(s)\n", problems.size());
        for (const auto& p : problems) printf("  %s\n", p.c_str());
        failures += int(problems.size());
    }
    zx::clock::SetMode(zx::clock::Mode::Virtual);
    auto violations = zx::verifier::Take();
    for (const auto& v : violations) printf("verifier: %s: %s\n", v.rule.c_str(), v.message.c_str());
    return failures == 0 && violations.empty() ? 0 : 1;
}
