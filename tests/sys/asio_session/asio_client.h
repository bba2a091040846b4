// A user-mode client of the ASIO request group, as the ASIO driver will
// speak it: it opens units 1 to n through CreateFile, registers its events,
// lends each unit a shared block with an overlapped IOCTL_ASIO_SET_BUFFER
// that stays pending, starts and stops the units and asks for the switch
// time, all through DeviceIoControl. It runs in a user-mode process
// (zx::win32::Process) and sees only the Win32 API and the public records.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "public/asio_records.h"
#include "public/ioctl.h"

namespace zx::test {

struct AsioUnitClient {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE unitEvent = nullptr;
    std::vector<uint64_t> storage;  // the shared block, 64-byte aligned inside
    OVERLAPPED held{};
    EventRegistration registration{};

    UCHAR* Block() {
        auto at = reinterpret_cast<uintptr_t>(storage.data());
        return reinterpret_cast<UCHAR*>((at + 63) & ~uintptr_t(63));
    }
};

class AsioClient {
public:
    // The units' control devices 1 to count, opened for overlapped requests.
    explicit AsioClient(int count) {
        periodEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        resetEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        units.resize(size_t(count));
        for (int n = 0; n < count; n++) {
            AsioUnitClient& unit = units[size_t(n)];
            unit.device = CreateFileW(reinterpret_cast<LPCWSTR>(Path(n + 1).c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
            unit.unitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            unit.held.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
    }
    ~AsioClient() {
        for (auto& unit : units)
            for (HANDLE h : {unit.device, unit.unitEvent, unit.held.hEvent})
                if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (periodEvent) CloseHandle(periodEvent);
        if (resetEvent) CloseHandle(resetEvent);
    }
    // Forgets its handles without closing them, as a host that crashes
    // does: only the end of its process closes them. The records and
    // overlapped blocks stay for the driver to complete into.
    void Abandon() {
        for (auto& unit : units) {
            unit.device = INVALID_HANDLE_VALUE;
            unit.unitEvent = nullptr;
            unit.held.hEvent = nullptr;
        }
        periodEvent = nullptr;
        resetEvent = nullptr;
    }
    AsioClient(const AsioClient&) = delete;
    AsioClient& operator=(const AsioClient&) = delete;

    static std::u16string Path(int number) {
        std::u16string path = u"\\\\.\\Kxwm7394";
        for (int d : {number / 100, number / 10 % 10, number % 10}) path += char16_t(u'0' + d);
        return path;
    }
    bool Opened() const {
        for (const auto& unit : units)
            if (unit.device == INVALID_HANDLE_VALUE) return false;
        return true;
    }

    // One request, the same record in and out, waited for.
    BOOL Send(int u, ULONG code, void* record, DWORD size, DWORD* returned = nullptr) {
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(units[size_t(u)].device, code, record, size, record, size, &bytes, nullptr);
        if (returned) *returned = bytes;
        return ok;
    }
    // A ValueRecord request's answer; ~0 when it failed.
    ULONG Value(int u, ULONG code, ULONG value = 0) {
        ValueRecord record{0, value};
        return Send(u, code, &record, sizeof record) ? record.value : ~0u;
    }
    // The switch time in the caller's clock; callerNowMs is 0 in the answer
    // when the request failed.
    SwitchTimeRecord SwitchTime(int u, ULONG callerNowMs) {
        SwitchTimeRecord record{0, callerNowMs, 0, 0};
        if (!Send(u, IOCTL_ASIO_GET_SWITCH_TIME, &record, sizeof record)) record.callerNowMs = 0;
        return record;
    }

    // The master's registration with the reset-request event on unit 0, the
    // unit event on every unit.
    bool RegisterAll() {
        for (size_t u = 0; u < units.size(); u++) {
            EventRegistration& r = units[u].registration;
            r = EventRegistration{};
            r.isMaster = u == 0 ? 1 : 0;
            r.handleA = u == 0 ? HandleField(resetEvent) : 0;
            r.handleB = HandleField(units[u].unitEvent);
            if (!Send(int(u), IOCTL_ASIO_REGISTER_EVENTS, &r, sizeof r)) return false;
        }
        return true;
    }
    bool UnregisterAll() {
        bool all = true;
        for (size_t u = 0; u < units.size(); u++) {
            EventRegistration& r = units[u].registration;
            all = Send(int(u), IOCTL_ASIO_UNREGISTER_EVENTS, &r, sizeof r) && all;
        }
        return all;
    }
    static ULONGLONG HandleField(HANDLE h) { return ULONGLONG(LONGLONG(reinterpret_cast<LONG_PTR>(h))); }

    // An overlapped SET_BUFFER of N frames per half with an output buffer
    // of `bytes`; true when the driver holds it (ERROR_IO_PENDING).
    bool Lend(int u, ULONG frames, size_t bytes) {
        AsioUnitClient& unit = units[size_t(u)];
        unit.storage.assign(bytes / 8 + 16, 0xEEEEEEEEEEEEEEEEull);
        ValueRecord record{0, frames};
        DWORD returned = 0;
        ResetEvent(unit.held.hEvent);
        BOOL ok = DeviceIoControl(unit.device, IOCTL_ASIO_SET_BUFFER, &record, sizeof record, unit.Block(),
                                  DWORD(bytes), &returned, &unit.held);
        return !ok && GetLastError() == ERROR_IO_PENDING;
    }
    // The held request's end: its status, once completed (STATUS_PENDING
    // while it is still held).
    NTSTATUS HeldStatus(int u) { return NTSTATUS(ULONG(units[size_t(u)].held.Internal)); }

    // Buffers on every unit, the non-master starts, then the master's.
    bool StartAll(ULONG frames, ULONG bytesPerSample = 4) {
        for (size_t u = 0; u < units.size(); u++)
            if (!Lend(int(u), frames, AsioBlockBytes(frames, bytesPerSample))) return false;
        for (size_t u = 0; u < units.size(); u++) {
            StreamStartRecord start{};
            if (!Send(int(u), IOCTL_ASIO_START, &start, sizeof start)) return false;
        }
        return StartMaster();
    }
    bool StartMaster() {
        StreamStartRecord master{};
        master.isMaster = 1;
        master.periodEventHandle = HandleField(periodEvent);
        return Send(0, IOCTL_ASIO_START, &master, sizeof master);
    }
    bool StopAll() {
        bool all = true;
        for (size_t u = 0; u < units.size(); u++) {
            StreamStopRecord stop{};
            all = Send(int(u), IOCTL_ASIO_STOP, &stop, sizeof stop) && all;
        }
        StreamStopRecord master{0, 1, 0};
        return Send(0, IOCTL_ASIO_STOP, &master, sizeof master) && all;
    }
    // The releases, each lent buffer's request completed by them.
    bool ReleaseAll() {
        bool all = true;
        for (size_t u = 0; u < units.size(); u++) {
            DWORD bytes = 0;
            all = DeviceIoControl(units[u].device, IOCTL_ASIO_RELEASE_BUFFER, nullptr, 0, nullptr, 0, &bytes,
                                  nullptr) && all;
            if (!units[u].storage.empty()) all = WaitForSingleObject(units[u].held.hEvent, 0) == WAIT_OBJECT_0 && all;
        }
        return all;
    }

    HANDLE periodEvent;
    HANDLE resetEvent;
    std::vector<AsioUnitClient> units;
};

}  // namespace zx::test
