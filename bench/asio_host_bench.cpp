// The ASIO driver as a host sees it, in real time: the reference ASIO host
// streams through one unit and through four for a few seconds each, and the
// run prints the reported and the measured round trip and the lateness of
// every bufferSwitch (the performance counter at the call against the
// driver's time stamp of the switch): median, 99th percentile and worst,
// against the half-buffer period. A plain program, not part of CTest.
//
//   zxbench_asio_host [seconds per run]
#include <cstdio>
#include <cstdlib>

#include "../tools/asio_run.h"
#include "../tools/package_install.h"
#include "driver/driver.h"
#include "zx/clock.h"
#include "zx/machine.h"

int main(int argc, char** argv) {
    AsioRunOptions options;
    options.seconds = argc > 1 ? atof(argv[1]) : 5;
    zx::clock::SetMode(zx::clock::Mode::RealTime);
    int failures = InstallPackage();
    for (int units : {1, 4}) {
        printf("== %d unit(s), %.0f s\n", units, options.seconds);
        zx::machine::Machine machine;
        if (!NT_SUCCESS(machine.LoadDriver(L"kxwm7394", DriverEntry))) return 1;
        PlugLoopedUnits(machine, units);
        failures += RunAsioLoopback(options);
        failures += int(machine.UnloadDriver().size());
    }
    failures += UninstallPackage();
    zx::clock::SetMode(zx::clock::Mode::Virtual);
    return failures == 0 ? 0 : 1;
}
