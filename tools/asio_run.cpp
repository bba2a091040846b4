// The ASIO run: with the package installed (its co-installer registered
// both builds), the reference host finds the driver in the ASIO driver list, creates it through COM and streams
// through every unit for a few seconds of real time with the instruments
// looped back. It prints the reported and the measured round trip in
// samples, whether every channel came back bit-exact (the 24 significant
// bits), and the lateness of the bufferSwitch calls (the performance
// counter at the call against the driver's time stamp of the switch) as
// median, 99th percentile and worst, against the half-buffer period.
#include "asio_run.h"

#include "unit_plugging.h"

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "zx/asio_host.h"
#include "zx/machine.h"
#include "zx/win32.h"

namespace {

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

int StreamThroughTheHost(const AsioRunOptions& options) {
    using zx::machine::AsioHost;
    auto list = zx::machine::ReadAsioDriverList();
    if (list.empty()) {
        printf("ASIO: no driver in the ASIO driver list\n");
        return 1;
    }
    AsioHost host;
    HRESULT hr = host.Open(list[0]);
    printf("ASIO: \"%s\" created through COM: 0x%08X\n", list[0].name.c_str(), unsigned(hr));
    if (FAILED(hr)) return 1;
    if (!host.Init()) {
        char message[124] = {};
        host.Driver()->getErrorMessage(message);
        printf("ASIO: init failed: %s\n", message);
        return 1;
    }
    ASIOLong minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    host.Driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    ASIOSampleRate rate = 0;
    host.Driver()->getSampleRate(&rate);
    printf("ASIO: %ld inputs, %ld outputs, %.0f Hz, %d-byte samples; buffer %ld frames (%ld to %ld, step %ld)\n",
           long(host.Inputs()), long(host.Outputs()), rate, host.BytesPerSample(), long(preferred), long(minSize),
           long(maxSize), long(granularity));
    if (host.CreateBuffers(preferred) != ASE_OK) {
        printf("ASIO: createBuffers failed\n");
        return 1;
    }
    ASIOLong inputLatency = 0, outputLatency = 0;
    host.Driver()->getLatencies(&inputLatency, &outputLatency);
    if (host.Start() != ASE_OK) {
        printf("ASIO: start failed\n");
        return 1;
    }
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        printf("\r  ASIO streaming: %.1f s of %.1f s, %zu buffer switches", std::min(elapsed, options.seconds),
               options.seconds, host.SwitchCount());
        fflush(stdout);
        if (elapsed >= options.seconds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    host.Stop();
    printf("\n");

    int failures = 0;
    const double halfUs = preferred * 1e6 / rate;
    printf("ASIO: reported latency in %ld + out %ld = %ld samples\n", long(inputLatency), long(outputLatency),
           long(inputLatency + outputLatency));
    // Judged on the last second (or what there is after the first half).
    for (long c = 0; c < host.Outputs() && c < host.Inputs(); ++c) {
        const size_t recorded = host.Recorded(c).size();
        const size_t skip = std::max(recorded / 2, recorded > size_t(rate) ? recorded - size_t(rate) : size_t(0));
        const zx::machine::LoopbackResult r = host.CheckLoopback(c, c, skip);
        if (r.found) {
            printf(
                "ASIO: channel %ld: bit-exact over %zu frames, measured round trip %ld samples (%+ld against the "
                "reported)\n",
                c, r.matched, r.delay, r.delay - long(inputLatency + outputLatency));
        } else {
            printf("ASIO: channel %ld: the output does not come back bit-exact\n", c);
            failures++;
        }
    }
    std::vector<double> lateness;
    const auto switches = host.Switches();
    for (size_t k = 1; k < switches.size(); ++k) lateness.push_back(double(switches[k].latenessNs) / 1000.0);
    if (!lateness.empty()) {
        const double median = Percentile(lateness, 0.5), p99 = Percentile(lateness, 0.99);
        const double worst = *std::max_element(lateness.begin(), lateness.end());
        printf(
            "ASIO: bufferSwitch lateness over %zu switches: median %.0f us, 99th percentile %.0f us, worst %.0f us "
            "(period %.0f us: %.0f%%, %.0f%%, %.0f%%)\n",
            lateness.size(), median, p99, worst, halfUs, 100 * median / halfUs, 100 * p99 / halfUs,
            100 * worst / halfUs);
    }
    host.DisposeBuffers();
    host.Close();
    return failures;
}

}  // namespace

void PlugLoopedUnits(zx::machine::Machine& machine, int count) {
    for (int u = 0; u < count; u++) {
        const int unit = PlugLoopedUnit(machine, u, 44100);
        printf("unit %d plugged: AddDevice 0x%08X, start 0x%08X\n", unit + 1, unsigned(machine.AddDeviceStatus(unit)),
               unsigned(machine.StartStatus(unit)));
    }
}

int RunAsioLoopback(const AsioRunOptions& options) {
    zx::win32::Process process(options.wow64);
    auto scope = process.Enter();
    printf("ASIO: %s in a %d-bit process\n", options.wow64 ? "Kxaw7394.dll" : "Kxas7394.dll", options.wow64 ? 32 : 64);
    CoInitialize(nullptr);
    const int failures = StreamThroughTheHost(options);
    CoFreeUnusedLibraries();
    CoUninitialize();
    return failures;
}
