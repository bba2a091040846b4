/*
 * Moves the buffer-size slider in the settings program by window messages and counts the later
 * readings that disagree with it. The level comes from unit 1's control device and the offered
 * size from an ASIO host, both read before the dialog opens and again after the wait for the
 * program to end. Each host lives for one WithInitialisedHost call, so the sizes before and after
 * come from separate hosts and the control panel is opened from a third.
 */
#include "settings_change.h"

#include <objbase.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "public/ioctl.h"
#include "public/settings_record.h"
#include "status_names.h"
#include "zx/asio_host.h"
#include "zx/machine.h"
#include "zx/registry.h"
#include "zx/win32.h"
#include "zx/windows_ui.h"

#include "../settings/resource.h"

namespace {

// The settings program's caption in the machine's default language.
constexpr char kTitle[] = "Zentora XL Driver Settings";
// Applies to each wait by itself: for the dialog to show, and for the program to end.
constexpr unsigned kWaitMs = 10000;

// The buffer holds 511 characters and the terminator; longer text is cut. The result is UTF-8, so
// it can be compared with kTitle and printed.
std::string TextOf(HWND window) {
    wchar_t text[512] = {};
    SendMessageW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
    return zx::registry::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text)));
}

// The settings dialog once it shows (the program reads the units first).
HWND WaitForTheDialog() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        // The slider is looked for as well as the caption, so a window that merely has the same
        // title, or a dialog without its controls yet, is passed over and polling goes on.
        for (HWND window : zx::win32::TopLevelWindows())
            if (IsWindowVisible(window) && TextOf(window) == kTitle && GetDlgItem(window, IDC_BUF_SIZE_SLIDER))
                return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

// Unit 1's settings as its control device reports them.
bool ReadSettings(zx::machine::Machine& machine, SettingsBuffer* buffer) {
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(machine.Open(L"\\DosDevices\\Kxwm7394001", &handle))) return false;
    *buffer = {};
    ULONG_PTR information = 0;
    const NTSTATUS status = machine.DeviceControl(handle, IOCTL_GET_SETTINGS, buffer, sizeof(*buffer), buffer,
                                                  sizeof(*buffer), &information);
    // The status is kept until here so that the handle is closed when the request fails too.
    machine.Close(handle);
    return NT_SUCCESS(status);
}

// Runs `use` with a new ASIO host in a 64-bit process that has found the
// driver in the ASIO list and initialised it; false when it could not.
bool WithInitialisedHost(const std::function<void(zx::machine::AsioHost&)>& use) {
    zx::win32::Process process;
    auto scope = process.Enter();
    CoInitialize(nullptr);
    bool opened = false;
    {
        // The inner block destroys the host and the list before COM is shut down below, so nothing
        // they hold outlives CoUninitialize.
        auto list = zx::machine::ReadAsioDriverList();
        zx::machine::AsioHost host;
        // The emptiness test comes first, so list[0] is not read from an empty list. The first
        // driver listed is the one used.
        opened = !list.empty() && SUCCEEDED(host.Open(list[0])) && host.Init();
        if (opened) use(host);
        host.Close();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    return opened;
}

// The buffer size a new ASIO host is offered, or -1.
long PreferredAsioBufferSize() {
    long preferred = -1;
    WithInitialisedHost([&](zx::machine::AsioHost& host) {
        ASIOLong minSize = 0, maxSize = 0, size = 0, granularity = 0;
        if (host.Driver()->getBufferSize(&minSize, &maxSize, &size, &granularity) == ASE_OK) preferred = size;
    });
    return preferred;
}

// Opens the driver's control panel from an ASIO host, as a user does from
// the host's driver settings; the host lets go of the driver afterwards.
ASIOError OpenControlPanel() {
    // Stays as the answer when no host could be initialised and the callback never ran.
    ASIOError result = ASE_NotPresent;
    WithInitialisedHost([&](zx::machine::AsioHost& host) { result = host.Driver()->controlPanel(); });
    return result;
}

}  // namespace

int ChangeSettingThroughTheProgram(zx::machine::Machine& machine) {
    SettingsBuffer before{};
    if (!ReadSettings(machine, &before)) {
        printf("settings: unit 1's control device did not report its settings\n");
        return 1;
    }
    // Kept for the last check, which demands that the offered size has changed.
    const long offeredBefore = PreferredAsioBufferSize();
    const ASIOError opened = OpenControlPanel();
    printf("settings: the ASIO driver's control panel: %ld\n", long(opened));
    HWND dialog = opened == ASE_OK ? WaitForTheDialog() : nullptr;
    if (!dialog) {
        printf("settings: the settings program's dialog did not show\n");
        // The program may have been started even though its dialog was not found, so it gets time
        // to end before the step gives up.
        zx::win32::WaitForLaunchedPrograms(kWaitMs);
        return 1;
    }
    HWND slider = GetDlgItem(dialog, IDC_BUF_SIZE_SLIDER);
    const int level = int(SendMessageW(slider, TBM_GETPOS, 0, 0));
    printf("settings: the dialog shows level %d and \"%s\"\n", level + 1,
           TextOf(GetDlgItem(dialog, IDC_ASIO_BUF_SIZE)).c_str());
    // Levels count from 0 here and from 1 in the output. Levels 0 to 7 go up by two and higher
    // ones down by two: 7 becomes 9, 8 becomes 6. The choice thus differs from the current level
    // and stays within 0 to 9 when the slider starts there.
    const int chosen = level <= 7 ? level + 2 : level - 2;
    SendMessageW(slider, TBM_SETPOS, TRUE, chosen);
    // TBM_SETPOS moves the thumb without telling the parent, so the scroll message a user's drag
    // would cause is sent by hand. SendMessage returns once the dialog has handled it, so the text
    // is read afterwards.
    SendMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, chosen), reinterpret_cast<LPARAM>(slider));
    const std::string line = TextOf(GetDlgItem(dialog, IDC_ASIO_BUF_SIZE));
    printf("settings: slider moved to level %d: \"%s\"; OK\n", chosen + 1, line.c_str());
    // Posted and not sent: a sent OK would block here until the handler returned, while the wait
    // below has a time limit.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    int failures = 0;
    if (!zx::win32::WaitForLaunchedPrograms(kWaitMs)) {
        printf("settings: the settings program did not end after OK\n");
        failures++;
    }
    for (const auto& box : zx::win32::MessageBoxes()) printf("settings: message box \"%s\"\n", box.text.c_str());

    SettingsBuffer after{};
    if (!ReadSettings(machine, &after) || after.record.bufSize2 != ULONG(chosen)) {
        printf("settings: the units report level %lu, not %d\n", static_cast<unsigned long>(after.record.bufSize2) + 1,
               chosen + 1);
        failures++;
    } else {
        printf("settings: the units report level %d (was %lu)\n", chosen + 1,
               static_cast<unsigned long>(before.record.bufSize2) + 1);
    }
    const long offered = PreferredAsioBufferSize();
    long shown = -1;
    // Takes the first run of digits in the dialog's line as the size; the text after it is
    // ignored.
    if (const size_t digits = line.find_first_of("0123456789"); digits != std::string::npos)
        sscanf(line.c_str() + digits, "%ld", &shown);
    printf("settings: a new ASIO host is offered %ld frames (was %ld); the dialog showed %ld\n", offered, offeredBefore,
           shown);
    // A wrong size and an unchanged size count as one failure together.
    if (offered != shown || offered == offeredBefore) failures++;
    return failures;
}
