/*
 * Reads and writes driver settings by opening a unit for each request, and works out how many
 * units share one stream. The functions walk the path table in order, and that order matters: the
 * first unit to answer supplies the settings, and the first to give both name and rate becomes the
 * master. Failed units are passed over, so callers see only a count or a false result.
 */
#include "control_client.h"

#include "public/asio_records.h"
#include "public/ioctl.h"
#include "public/shared_records.h"

namespace {

HANDLE OpenControlDevice(const UnitPath& unit) {
    return ::CreateFileW(unit.path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
}

// One connection, one request: true when the unit opened and answered.
bool SendToUnit(const UnitPath& unit, DWORD code, void* record, DWORD size) {
    HANDLE device = OpenControlDevice(unit);
    if (device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL answered = ::DeviceIoControl(device, code, record, size, record, size, &returned, nullptr);
    ::CloseHandle(device);
    return answered != FALSE;
}

bool AskRate(const UnitPath& unit, LONG& rate) {
    // The output is written only on success, so a failed query leaves the caller's rate as it was.
    ValueRecord value = {};
    if (!SendToUnit(unit, IOCTL_GET_SAMPLE_RATE, &value, sizeof value)) return false;
    rate = LONG(value.value);
    return true;
}

}  // namespace

// This only opens the devices and sends nothing, so a unit counted here can still fail a later
// request.
int CountReachableUnits(const UnitPathTable& table) {
    int reachable = 0;
    for (const UnitPath& unit : table.entries) {
        HANDLE device = OpenControlDevice(unit);
        if (device == INVALID_HANDLE_VALUE) continue;
        ::CloseHandle(device);
        ++reachable;
    }
    return reachable;
}

bool GetSettingsFirstUnit(const UnitPathTable& table, SettingsBuffer& buffer) {
    for (const UnitPath& unit : table.entries)
        if (SendToUnit(unit, IOCTL_GET_SETTINGS, &buffer, sizeof buffer)) return true;
    return false;
}

ULONG MergeSettingsStatus(ULONG merged, ULONG unitStatus) {
    // Status 3 is folded into 2, so the merged result stays within 0, 1 and 2 when it starts at 0.
    // Units answering 1, 3 and 1 merge to 1, then 2, and stay at 2.
    if (unitStatus == 2 || unitStatus == 3) return 2;
    if (unitStatus == 1 && merged != 2) return 1;
    return merged;
}

bool SetSettingsAllUnits(const UnitPathTable& table, SettingsBuffer& buffer) {
    ULONG merged = 0;
    bool answered = false;
    // Each unit gets the buffer as the previous one returned it; only its
    // status word can differ, and the driver does not read that.
    for (const UnitPath& unit : table.entries) {
        if (!SendToUnit(unit, IOCTL_SET_SETTINGS, &buffer, sizeof buffer)) continue;
        answered = true;
        merged = MergeSettingsStatus(merged, buffer.status);
    }
    // With no answer the merged status is not stored, so the caller must test the return value
    // before reading buffer.status.
    if (!answered) return false;
    buffer.status = merged;
    return true;
}

bool UnitJoinsMaster(bool highSpeedAnswered, ULONG highSpeed, bool namesDiffer) {
    const bool isHighSpeed = highSpeedAnswered && highSpeed != 0;
    return isHighSpeed ? !namesDiffer : namesDiffer;
}

bool CountLinkedUnits(const UnitPathTable& table, LONG& count, LONG& rate) {
    count = 0;
    rate = 0;
    HostControllerName masterName;
    HostControllerName unitName;
    ULONG master = MAX_UNITS;
    // The condition on master ends the search at the first unit that answers both requests. Units
    // before it failed one of them and are not counted later either.
    for (ULONG k = 0; k < MAX_UNITS && master == MAX_UNITS; ++k) {
        // Clearing the record keeps the name of a unit that then gave no rate out of the next
        // attempt.
        masterName = {};
        if (!SendToUnit(table.entries[k], IOCTL_GET_HOST_CONTROLLER_NAME, &masterName, sizeof masterName)) continue;
        if (AskRate(table.entries[k], rate)) master = k;
    }
    if (master == MAX_UNITS) {
        rate = 0;
        return false;
    }
    count = 1;
    for (ULONG k = master + 1; k < MAX_UNITS; ++k) {
        const UnitPath& unit = table.entries[k];
        unitName = {};
        if (!SendToUnit(unit, IOCTL_GET_HOST_CONTROLLER_NAME, &unitName, sizeof unitName)) continue;
        const bool namesDiffer = HostControllerNamesDiffer(masterName, unitName);
        ULONG highSpeed = 0;
        const bool answered = SendToUnit(unit, IOCTL_GET_HIGH_SPEED, &highSpeed, sizeof highSpeed);
        if (!UnitJoinsMaster(answered, highSpeed, namesDiffer)) continue;
        // Joining is not enough: the unit must also run at the master's rate. With a master at
        // 48000 Hz, a joining unit at 44100 Hz leaves the count at 1.
        LONG unitRate = 0;
        if (AskRate(unit, unitRate) && unitRate == rate) ++count;
    }
    return true;
}

bool QueryStreamUnits(const UnitPathTable& table, LONG& units, LONG& rate) {
    UnitInfoRecord info = {};
    for (const UnitPath& unit : table.entries) {
        // A unit count of 0 is treated like no answer and the search goes on, because it means no
        // stored stream data.
        if (SendToUnit(unit, IOCTL_ASIO_GET_UNIT_INFO, &info, sizeof info) && info.unitCount != 0) {
            units = LONG(info.unitCount);
            rate = LONG(info.sampleRate);
            return true;
        }
    }
    // No ASIO driver holds the units: count them as it would.
    return CountLinkedUnits(table, units, rate);
}
