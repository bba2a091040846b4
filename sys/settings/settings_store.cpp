#include "settings/settings_store.h"


#include "helpers/kernel_helpers.h"
#include "settings/device_config.h"
#include "settings/rate_tables.h"
#include "settings/registry_parameters.h"

namespace {

alignas(CSettingsStore) UCHAR g_storeStorage[sizeof(CSettingsStore)];
CSettingsStore* g_store;

const struct {
    ULONG rate;
    PCWSTR valueName;
} RateValueNames[] = {
    {32000, L"As32"}, {44100, L"As44"}, {48000, L"As48"}, {88200, L"As88"},
    {96000, L"As96"}, {176400, L"As176"}, {192000, L"As192"},
};

bool BothSetOrBothClear(ULONG a, ULONG b) { return (a != 0) == (b != 0); }

void CopyStreamingPart(SettingsRecord* to, const SettingsRecord* from) {
    RtlCopyMemory(to, from, SETTINGS_STREAMING_PART_BYTES);
}

}  // namespace

CSettingsStore::CSettingsStore() { Reset(); }

void CSettingsStore::Reset() {
    RtlZeroMemory(&current, sizeof(current));
    RtlZeroMemory(&pending, sizeof(pending));
    SetDefaultSettings(&current);
    SetDefaultSettings(&pending);
    users = 0;
    KeInitializeSpinLock(&lock);
}

void CSettingsStore::AddUser() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    users++;
}

ULONG CSettingsStore::RemoveUser() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    users--;
    ULONG status = Differs();
    if (users == 0) CopyStreamingPart(&current, &pending);
    return status;
}

bool CSettingsStore::IsInUse() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    return users > 0;
}

ULONG CSettingsStore::Differs() {
    ULONG status = 0;
    if (pending.midiInLite != current.midiInLite || pending.word316 != current.word316 ||
        pending.word320 != current.word320)
        status |= SETTINGS_STATUS_RESTART;
    if (!CompareSettingsBlocks(&pending, &current)) status |= SETTINGS_STATUS_DEFERRED;
    return status;
}

CSettingsStore* SettingsStore() { return g_store; }

void CreateSettingsStore() {
    if (g_store) return;
    g_store = new (g_storeStorage) CSettingsStore();
    g_store->Reset();
}

void ClearSettingsStore() { g_store = nullptr; }

void SetStreamingDefaults(SettingsRecord* record) {
    record->word280 = 1;
    record->asioSmaller = 0;
    record->bufSize2 = 5;
    record->wideSamples = 1;
    record->trimAEnabled = 1;
    record->trimAMs = 0;
    record->trimBEnabled = 1;
    record->trimBMs = 0;
}

void SetLatencyDefaults(SettingsRecord* record) {
    record->trimAEnabled = 1;
    record->trimAMs = 0;
    record->trimBEnabled = 1;
    record->trimBMs = 0;
    SetStreamingDefaults(record);
}

void SetDefaultSettings(SettingsRecord* record) {
    SetLatencyDefaults(record);
    record->midiInLite = 0;
    record->word316 = 1;
    record->word320 = 0;
}

bool OptionalValueEquals(ULONG flagA, LONG valueA, ULONG flagB, LONG valueB) {
    if (!flagA && !flagB) return true;
    if (!flagA || !flagB) return false;
    return valueA == valueB;
}

bool CompareSettingsBlocks(const SettingsRecord* a, const SettingsRecord* b) {
    return OptionalValueEquals(a->trimAEnabled, a->trimAMs, b->trimAEnabled, b->trimAMs) &&
           OptionalValueEquals(a->trimBEnabled, a->trimBMs, b->trimBEnabled, b->trimBMs) &&
           a->bufSize2 == b->bufSize2 && BothSetOrBothClear(a->word280, b->word280) &&
           BothSetOrBothClear(a->asioSmaller, b->asioSmaller);
}

ULONG CommitSettings(CDeviceConfig* config, const SettingsRecord* record) {
    CSettingsStore* store = g_store;
    CSpinLockGuard guard(&store->lock);
    guard.Acquire();
    RtlCopyMemory(&store->pending, record, sizeof(SettingsRecord));
    if (store->pending.bufSize2 > BUFFER_SIZE_INDEX_MAX) store->pending.bufSize2 = BUFFER_SIZE_INDEX_MAX;
    // Trims arrive unchecked from any caller; out of range they would make
    // the stream clients' latencies overflow or hold requests for hours.
    ApplyTrimLimits(&store->pending);
    if (store->users == 0) CopyStreamingPart(&store->current, &store->pending);
    ULONG status = store->Differs();
    guard.Release();
    // An ASIO host is asked to reset after every write, whatever the status.
    config->OnSettingsChanged();
    return status;
}

void LoadSettings(CUsbDevice* device) {
    SettingsRecord loaded;
    RtlZeroMemory(&loaded, sizeof(loaded));
    SetDefaultSettings(&loaded);
    LoadSettingsValues(&loaded);
    {
        CSpinLockGuard guard(&g_store->lock);
        guard.Acquire();
        if (g_store->users == 0) {
            RtlCopyMemory(&g_store->current, &loaded, sizeof(loaded));
            RtlCopyMemory(&g_store->pending, &loaded, sizeof(loaded));
        }
    }
    LoadRateValues(device, g_store->pending.rateTable);
}

void SaveSettings(CUsbDevice*) { SaveSettingsValues(&g_store->pending); }

void LoadSettingsValues(SettingsRecord* record) {
    CRegistryParameters parameters;
    if (!parameters.OpenCommon(parameters.subkeyName)) return;
    USHORT bufSize2 = QueryDwordValue(&parameters, L"BufSize2", 5);
    record->bufSize2 = bufSize2 > BUFFER_SIZE_INDEX_MAX ? BUFFER_SIZE_INDEX_MAX : bufSize2;
    record->asioSmaller = QueryDwordValue(&parameters, L"AsioSmaller", 0);
    record->midiInLite = QueryDwordValue(&parameters, L"MidiInLite", 0);
    parameters.Close();
}

void SaveSettingsValues(const SettingsRecord* record) {
    CRegistryParameters parameters;
    if (!parameters.OpenCommon(parameters.subkeyName)) return;
    WriteDwordValue(parameters.commonKey, L"BufSize2", record->bufSize2 & 0xFFFF);
    WriteDwordValue(parameters.commonKey, L"AsioSmaller", record->asioSmaller ? 1 : 0);
    WriteDwordValue(parameters.commonKey, L"MidiInLite", record->midiInLite & 0xFFFF);
    parameters.Close();
}

void LoadRateValues(CUsbDevice* device, RateLatencyRow* rows) {
    for (const auto& entry : RateValueNames) LoadRateValue(device, entry.rate, entry.valueName);
    RtlCopyMemory(rows, RateTable, sizeof(RateTable));
}

void LoadRateValue(CUsbDevice*, ULONG rate, PCWSTR valueName) {
    CRegistryParameters parameters;
    if (!parameters.OpenCommon(parameters.subkeyName)) return;
    ULONG value = 0;
    if (QueryCommonValue(&parameters, valueName, &value)) {
        parameters.Close();
        UpdateRateTable(rate, value);
        return;
    }
    // Not yet in "Common": take the install-time value and keep it there, so
    // that later starts find it without the install-time key.
    HANDLE shared = nullptr;
    if (OpenSharedSettingsKey(&shared)) {
        if (QuerySharedSettingsValue(shared, valueName, &value)) {
            UpdateRateTable(rate, value);
            WriteDwordValue(parameters.commonKey, valueName, value);
        }
        CloseKey(shared);
    }
    parameters.Close();
}
