// Runs the package on a simulated machine in real time: loads the kernel
// driver, plugs units with their outputs looped to their inputs, talks to
// each unit's control device as a user-mode client would, then plays audio
// through every unit's WaveOut1-1 with the Windows audio client while it
// records the unit's WaveIn1-1, and says whether each recording matches what
// was played sample for sample (after the loop's delay and the capture's
// start offset). Then a short MIDI sequence sent through each unit's MIDI
// subdevice comes back through the instrument's MIDI loopback over a MIDI
// cable, and the run says whether every byte arrived in order. Then the
// reference ASIO host streams through all units via COM and the ASIO driver
// and reports the latencies, the loopback and the bufferSwitch lateness.
// Last it unplugs the units, unloads the driver and prints what the
// platform's checks found. `zxrun --help` lists the options.
#include <cstdio>
#include <string>

#include "driver/driver.h"
#include "asio_run.h"
#include "midi_loopback.h"
#include "public/asio_records.h"
#include "public/ioctl.h"
#include "public/shared_records.h"
#include "run_options.h"
#include "status_names.h"
#include "unit_plugging.h"
#include "wave_loopback.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/verifier.h"

namespace {

// Asks each started unit's control device what an ASIO host would be told
// of it; returns the number of units that did not answer.
int TalkToControlDevices(zx::machine::Machine& machine, int units) {
    int failures = 0;
    for (int n = 1; n <= units; n++) {
        std::u16string path = u"\\DosDevices\\Kxwm7394";
        char digits[16];
        snprintf(digits, sizeof(digits), "%03d", n);
        for (const char* d = digits; *d; d++) path += char16_t(*d);
        HANDLE handle = nullptr;
        NTSTATUS status = machine.Open(reinterpret_cast<const wchar_t*>(path.c_str()), &handle);
        printf("open control device %03d: %s\n", n, StatusText(status).c_str());
        if (!NT_SUCCESS(status)) {
            failures++;
            continue;
        }
        UCHAR out[8];
        ULONG_PTR information = 0;
        status = machine.DeviceControl(handle, IOCTL_NOP_1, nullptr, 0, out, sizeof(out), &information);
        printf("  no-operation request: %s, %lu bytes\n", StatusText(status).c_str(),
               static_cast<unsigned long>(information));
        if (!NT_SUCCESS(status)) failures++;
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
            printf(
                "  %lu Hz; latency in %ld, out %ld samples (%.2f and %.2f ms); ASIO buffer %ld frames "
                "(%ld to %ld, step %ld)\n",
                static_cast<unsigned long>(rate.value), static_cast<long>(latency.inputLatency),
                static_cast<long>(latency.outputLatency), latency.inputLatency * 1000.0 / rate.value,
                latency.outputLatency * 1000.0 / rate.value, static_cast<long>(sizes.preferredSize),
                static_cast<long>(sizes.minSize), static_cast<long>(sizes.maxSize),
                static_cast<long>(sizes.granularity));
        } else {
            printf("  the unit's rate, latencies or buffer sizes could not be read\n");
            failures++;
        }
        machine.Close(handle);
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    if (int exitCode = ParseRunOptions(argc, argv, &options); exitCode >= 0) return exitCode;

    zx::clock::SetMode(zx::clock::Mode::RealTime);
    int failures = 0;
    {
        zx::machine::Machine machine;
        NTSTATUS status = machine.LoadDriver(L"kxwm7394", DriverEntry);
        printf("driver loaded: %s\n", StatusText(status).c_str());
        if (!NT_SUCCESS(status)) return 1;

        int started = 0;
        for (int u = 0; u < options.units; u++) {
            const int unit = PlugLoopedUnit(machine, u, options.rate);
            const NTSTATUS start = machine.StartStatus(unit);
            printf("unit %d plugged: AddDevice %s, start %s\n", unit + 1,
                   StatusText(machine.AddDeviceStatus(unit)).c_str(), StatusText(start).c_str());
            if (NT_SUCCESS(machine.AddDeviceStatus(unit)) && NT_SUCCESS(start)) {
                started++;
            } else {
                printf("unit %d: the unit did not start%s\n", unit + 1,
                       unit >= 4 ? " (the driver serves at most four units)" : "");
                failures++;
            }
        }
        failures += TalkToControlDevices(machine, started);
        failures += PlayAndRecord(options);
        failures += RunMidiLoopbacks(machine, started);
        if (options.asio.seconds > 0) failures += RunAsioLoopback(options.asio);
        auto problems = machine.UnloadDriver();
        printf("driver unloaded: %zu problem(s)\n", problems.size());
        for (const auto& p : problems) printf("  %s\n", p.c_str());
        failures += int(problems.size());
    }
    zx::clock::SetMode(zx::clock::Mode::Virtual);
    auto violations = zx::verifier::Take();
    for (const auto& v : violations) printf("verifier: %s: %s\n", v.rule.c_str(), v.message.c_str());
    const bool passed = failures == 0 && violations.empty();
    printf("%s\n", passed ? "run passed" : "run FAILED");
    return passed ? 0 : 1;
}
