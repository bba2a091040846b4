// The program's traffic with the kernel driver. Nothing stays connected:
// each request opens a unit's control device, sends one request with one
// buffer for input and output, and closes it again, so units plugged in or
// removed while the dialog is open are seen at the next call. A unit whose
// open or request fails counts as absent for that call; no operation reports
// an error of its own. Called on the dialog thread only.
#pragma once

#include <windows.h>

#include "public/device_info_records.h"
#include "public/settings_record.h"

#include "unit_paths.h"

// How many of the four control devices open now.
int CountReachableUnits(const UnitPathTable& table);

// The settings of the first unit that answers; false when none does.
bool GetSettingsFirstUnit(const UnitPathTable& table, SettingsBuffer& buffer);

// Writes the settings to every unit; true when at least one answered, and
// the buffer's status is then the merged status of the answering units.
bool SetSettingsAllUnits(const UnitPathTable& table, SettingsBuffer& buffer);

// The unit count and sample rate the ASIO buffer size is shown for: as the
// ASIO driver stored them while a host holds the units, else by the
// admission rule (CountLinkedUnits); false when neither gives one.
bool QueryStreamUnits(const UnitPathTable& table, LONG& units, LONG& rate);

// The units that would form one ASIO device, by the ASIO driver's admission
// rule, and the master's rate; registers nothing. False without a master
// (a unit answering both its controller name and its rate).
bool CountLinkedUnits(const UnitPathTable& table, LONG& count, LONG& rate);

// The pieces of the rules above, apart from any device.
//
// Merges one unit's reply status: the restart bit (2 or 3) wins over the
// deferred bit (1), which wins over 0.
ULONG MergeSettingsStatus(ULONG merged, ULONG unitStatus);
// A unit after the master joins when it is high speed on the master's
// controller, or not high speed (or silent) on another controller.
bool UnitJoinsMaster(bool highSpeedAnswered, ULONG highSpeed, bool namesDiffer);
