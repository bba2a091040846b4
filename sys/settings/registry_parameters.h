// The driver's access to its registry: the copy of its service-key path, the
// "Parameters\Common" subkey the settings live in, the install-time key, and
// the key primitives below them.
#pragma once

#include <ntddk.h>

// Copies the registry path that driver entry receives into non-paged pool;
// FreeRegistryPath releases it at unload.
void SaveRegistryPath(PCUNICODE_STRING registryPath);
void FreeRegistryPath();
PCWSTR RegistryPathCopy();

HANDLE OpenKeyAbsolute(PCWSTR path);
HANDLE OpenKeyRelative(HANDLE parent, PCWSTR name);
HANDLE CreateKeyRelative(HANDLE parent, PCWSTR name);
void CloseKey(HANDLE key);
// Copies at most *length bytes of the value's data into destination and sets
// *length to the bytes copied; 1 on success.
ULONG QueryValue(HANDLE key, PCWSTR valueName, PVOID destination, PULONG length);

class CRegistryParameters {
public:
    CRegistryParameters();
    ~CRegistryParameters() { Close(); }
    CRegistryParameters(const CRegistryParameters&) = delete;
    CRegistryParameters& operator=(const CRegistryParameters&) = delete;

    ULONG OpenParameters();
    ULONG OpenCommon(PCWSTR name);
    void Close();

    HANDLE serviceKey;
    HANDLE parametersKey;
    HANDLE commonKey;
    ULONG isOpen;
    PCWSTR subkeyName;
};

USHORT QueryDwordValue(CRegistryParameters* parameters, PCWSTR valueName, USHORT defaultValue);
ULONG QueryCommonValue(CRegistryParameters* parameters, PCWSTR valueName, PULONG value);
ULONG OpenSharedSettingsKey(HANDLE* key);
ULONG QuerySharedSettingsValue(HANDLE key, PCWSTR valueName, PULONG value);
ULONG WriteDwordValue(HANDLE key, PCWSTR valueName, ULONG value);

// The install-time key's parts.
#define SHARED_SETTINGS_ROOT L"\\Registry\\Machine\\SOFTWARE\\Classes"
#define SHARED_SETTINGS_CLSID L"CLSID"
#define PACKAGE_GUID_TEXT L"{93F0C5D2-1E7B-4a6d-B548-0D2E7C91A3F6}"
#define SHARED_SETTINGS_ID L"KXID3394"
