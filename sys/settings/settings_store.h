// The driver-wide settings store: the record in force for streaming
// (current) and the last one loaded or written (pending), with the number of
// stream clients registered on every unit's channel bus. A written record
// reaches the one in force when no client is registered, else when the last
// one leaves; its restart part only when a unit starts while idle.
#pragma once

#include <ntddk.h>

#include "public/settings_record.h"

class CDeviceConfig;
class CUsbDevice;

class CSettingsStore {
public:
    CSettingsStore();
    void Reset();

    void AddUser();
    ULONG RemoveUser();
    bool IsInUse();
    // The status bits for the two records as they stand.
    ULONG Differs();

    SettingsRecord current;
    SettingsRecord pending;
    LONG users;
    KSPIN_LOCK lock;
};

// The store of the loaded driver; null before driver entry and after unload.
CSettingsStore* SettingsStore();
// Driver entry: construct the store in its static storage once and reset it.
void CreateSettingsStore();
void ClearSettingsStore();

void SetStreamingDefaults(SettingsRecord* record);
void SetLatencyDefaults(SettingsRecord* record);
void SetDefaultSettings(SettingsRecord* record);

bool OptionalValueEquals(ULONG flagA, LONG valueA, ULONG flagB, LONG valueB);
bool CompareSettingsBlocks(const SettingsRecord* a, const SettingsRecord* b);

ULONG CommitSettings(CDeviceConfig* config, const SettingsRecord* record);
void LoadSettings(CUsbDevice* device);
void SaveSettings(CUsbDevice* device);
void LoadSettingsValues(SettingsRecord* record);
void SaveSettingsValues(const SettingsRecord* record);
void LoadRateValues(CUsbDevice* device, RateLatencyRow* rows);
void LoadRateValue(CUsbDevice* device, ULONG rate, PCWSTR valueName);
