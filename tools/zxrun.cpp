// Runs the package on a simulated machine in real time: loads the kernel
// driver, plugs units, talks to each unit's control device as a user-mode
// client would, unplugs them and unloads the driver, then prints what the
// platform's checks found.
//
//   zxrun [--units N]     N = 1 to 5 (a fifth unit finds no control device)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "public/ioctl.h"
#include "zx/clock.h"
#include "zx/machine.h"
#include "zx/verifier.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: zxrun [--units N]   (N from 1 to 5)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int units = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--units") == 0 && i + 1 < argc) {
            units = atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (units < 1 || units > 5) return Usage();

    zx::clock::SetMode(zx::clock::Mode::RealTime);
    int failures = 0;
    {
        zx::machine::Machine machine;
        NTSTATUS status = machine.LoadDriver(L"kxwm7394", DriverEntry);
        printf("driver loaded: status 0x%08X\n", unsigned(status));
        if (!NT_SUCCESS(status)) return 1;

        for (int u = 0; u < units; u++) {
            int unit = machine.PlugUnit();
            printf("unit %d plugged: AddDevice 0x%08X, start 0x%08X\n", unit + 1,
                   unsigned(machine.AddDeviceStatus(unit)), unsigned(machine.StartStatus(unit)));
        }
        for (int n = 1; n <= units; n++) {
            std::u16string path = u"\\DosDevices\\Kxwm7394";
            char digits[8];
            snprintf(digits, sizeof(digits), "%03d", n);
            for (const char* d = digits; *d; d++) path += char16_t(*d);
            HANDLE handle = nullptr;
            status = machine.Open(reinterpret_cast<const wchar_t*>(path.c_str()), &handle);
            printf("open control device %03d: status 0x%08X\n", n, unsigned(status));
            if (!NT_SUCCESS(status)) continue;
            UCHAR out[8];
            ULONG_PTR information = 0;
            status = machine.DeviceControl(handle, IOCTL_NOP_1, nullptr, 0, out, sizeof(out), &information);
            printf("  no-operation request: status 0x%08X, %lu bytes\n", unsigned(status),
                   static_cast<unsigned long>(information));
            machine.Close(handle);
        }
        auto problems = machine.UnloadDriver();
        printf("driver unloaded: %zu problem(s)\n", problems.size());
        for (const auto& p : problems) printf("  %s\n", p.c_str());
        failures = int(problems.size());
    }
    zx::clock::SetMode(zx::clock::Mode::Virtual);
    auto violations = zx::verifier::Take();
    for (const auto& v : violations) printf("verifier: %s: %s\n", v.rule.c_str(), v.message.c_str());
    return failures == 0 && violations.empty() ? 0 : 1;
}
