// The settings program's tests: a machine with the kernel driver, units
// and the ASIO driver (tests/asio's fixture), the test thread in a user
// process.
#pragma once

#include "asio_test_fixture.h"

#include "../../settings/unit_paths.h"

namespace zx::test {

// The control device object of unit n (1 to 4).
inline PDEVICE_OBJECT ControlDevice(int n) { return static_cast<PDEVICE_OBJECT>(ObjectAtPath(ControlDeviceName(n))); }

inline NTSTATUS FailRequest(void*, ULONG, ULONG, ULONG_PTR*) { return STATUS_INVALID_DEVICE_REQUEST; }

// An answer that puts one 32-bit value at a record offset.
inline zx::win32::DeviceControlAnswer AnswerWord(size_t offset, ULONG value) {
    return [offset, value](void* buffer, ULONG, ULONG outputLength, ULONG_PTR* information) {
        memcpy(static_cast<UCHAR*>(buffer) + offset, &value, sizeof value);
        *information = outputLength;
        return NTSTATUS(STATUS_SUCCESS);
    };
}

class SettingsMachine : public AsioMachine {
protected:
    void SetUp() override {
        AsioMachine::SetUp();
        FillUnitPathTable(units);
    }
    UnitPathTable units;
};

}  // namespace zx::test
