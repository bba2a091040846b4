// Runs the driver package's whole life on one simulated machine in real
// time. The package is installed first: device installation runs its
// co-installer, which registers both ASIO builds. Then the kernel driver
// loads and units are plugged with their outputs looped to their inputs, and
// each unit's control device is asked what an ASIO host would be told. The
// reference ASIO host streams through all units via COM and the ASIO driver
// and reports the latencies, the loopback and the bufferSwitch lateness; the
// Windows audio client plays through every unit's WaveOut1-1 while it
// records its WaveIn1-1 and the run says whether each recording matches what
// was played sample for sample (after the loop's delay and the capture's
// start offset); a short MIDI sequence sent through each unit's MIDI
// subdevice comes back through the instrument's MIDI loopback; the ASIO
// driver's control panel starts the settings program, whose buffer-size
// slider the run moves before OK, and the units and a new ASIO host must
// then report the size the dialog showed. Then the
// units are unplugged, the driver unloads, and the device is removed: the
// co-installer unregisters the ASIO builds and deletes an earlier
// installation's control-panel file. The run closes with what each step
// found and what the platform's checks found. `zxrun --help` lists the
// options; --only keeps single steps.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "asio_run.h"
#include "midi_loopback.h"
#include "package_install.h"
#include "public/asio_records.h"
#include "public/ioctl.h"
#include "public/shared_records.h"
#include "run_options.h"
#include "settings_change.h"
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

// One step of the life and what it found.
struct StepResult {
    std::string name;
    int failures;
};

// Loads the driver and plugs the units; the number of units that started
// (the failures are counted in *failures).
int PlugUnits(zx::machine::Machine& machine, const RunOptions& options, int* failures) {
    NTSTATUS status = machine.LoadDriver(L"kxwm7394", DriverEntry);
    printf("driver loaded: %s\n", StatusText(status).c_str());
    if (!NT_SUCCESS(status)) {
        (*failures)++;
        return 0;
    }
    int started = 0;
    for (int u = 0; u < options.units; u++) {
        const int unit = PlugLoopedUnit(machine, u, options.rate);
        const NTSTATUS start = machine.StartStatus(unit);
        printf("unit %d plugged: AddDevice %s, start %s\n", unit + 1, StatusText(machine.AddDeviceStatus(unit)).c_str(),
               StatusText(start).c_str());
        if (NT_SUCCESS(machine.AddDeviceStatus(unit)) && NT_SUCCESS(start)) {
            started++;
        } else {
            printf("unit %d: the unit did not start%s\n", unit + 1,
                   unit >= 4 ? " (the driver serves at most four units)" : "");
            (*failures)++;
        }
    }
    *failures += TalkToControlDevices(machine, started);
    return started;
}

// Pulls every unit's cable, then unloads the driver; the number of
// problems: units whose removal did not finish and what the driver left.
int UnplugUnits(zx::machine::Machine& machine, int units) {
    int failures = 0;
    for (int u = 0; u < units; u++) {
        machine.UnplugUnit(u);
        const bool removed = !machine.IsPlugged(u);
        printf("unit %d unplugged: %s\n", u + 1, removed ? "removed" : "its removal still waits for open files");
        if (!removed) failures++;
    }
    auto problems = machine.UnloadDriver();
    printf("driver unloaded: %zu problem(s)\n", problems.size());
    for (const auto& p : problems) printf("  %s\n", p.c_str());
    return failures + int(problems.size());
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    if (int exitCode = ParseRunOptions(argc, argv, &options); exitCode >= 0) return exitCode;

    zx::clock::SetMode(zx::clock::Mode::RealTime);
    const LifeSteps& steps = options.steps;
    std::vector<StepResult> results;
    auto run = [&](const char* name, int failures) {
        results.push_back({name, failures});
        printf("-- %s: %s\n", name, failures == 0 ? "passed" : "FAILED");
    };
    if (steps.install) run("install the package", InstallPackage());
    {
        zx::machine::Machine machine;
        int started = 0;
        if (steps.units) {
            int failures = 0;
            started = PlugUnits(machine, options, &failures);
            run("plug units", failures);
        }
        if (steps.asio) run("stream through the ASIO host", RunAsioLoopback(options.asio));
        if (steps.wave) run("play and record through Windows audio", PlayAndRecord(options));
        if (steps.midi) run("send MIDI round the loop", RunMidiLoopbacks(machine, started));
        if (steps.settings) run("change a setting in the settings program", ChangeSettingThroughTheProgram(machine));
        if (steps.units) run("unplug units", UnplugUnits(machine, options.units));
    }
    if (steps.install) run("uninstall the package", UninstallPackage());
    zx::clock::SetMode(zx::clock::Mode::Virtual);

    printf("\nwhat the run found:\n");
    bool passed = true;
    for (const StepResult& r : results) {
        printf("  %-40s %s\n", r.name.c_str(),
               r.failures == 0 ? "passed" : (std::to_string(r.failures) + " failure(s)").c_str());
        passed = passed && r.failures == 0;
    }
    auto violations = zx::verifier::Take();
    printf("  the platform's checks: %zu violation(s)\n", violations.size());
    for (const auto& v : violations) printf("    verifier: %s: %s\n", v.rule.c_str(), v.message.c_str());
    passed = passed && violations.empty();
    printf("%s\n", passed ? "run passed" : "run FAILED");
    return passed ? 0 : 1;
}
