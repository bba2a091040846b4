#include "settings/registry_parameters.h"

#include <ntstrsafe.h>

namespace {

const ULONG REGISTRY_PATH_TAG = 'pwxK';  // shows as "Kxwp"
const ULONG QUERY_BUFFER_TAG = 'qwxK';   // shows as "Kxwq"
PWSTR g_registryPath;

HANDLE OpenOrCreate(HANDLE parent, PCWSTR name, bool create) {
    UNICODE_STRING nameString;
    RtlInitUnicodeString(&nameString, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &nameString, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status;
    if (create) {
        ULONG disposition = 0;
        status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    } else {
        status = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    }
    return NT_SUCCESS(status) ? key : nullptr;
}

// Opens the named subkey, or creates it when it does not exist.
HANDLE OpenOrCreateRelative(HANDLE parent, PCWSTR name) {
    HANDLE key = OpenKeyRelative(parent, name);
    return key ? key : CreateKeyRelative(parent, name);
}

}  // namespace

void SaveRegistryPath(PCUNICODE_STRING registryPath) {
    FreeRegistryPath();
    SIZE_T bytes = registryPath->Length + sizeof(WCHAR);
    g_registryPath = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, REGISTRY_PATH_TAG));
    if (!g_registryPath) return;
    RtlCopyMemory(g_registryPath, registryPath->Buffer, registryPath->Length);
    g_registryPath[registryPath->Length / sizeof(WCHAR)] = L'\0';
}

void FreeRegistryPath() {
    if (!g_registryPath) return;
    ExFreePoolWithTag(g_registryPath, REGISTRY_PATH_TAG);
    g_registryPath = nullptr;
}

PCWSTR RegistryPathCopy() { return g_registryPath; }

HANDLE OpenKeyAbsolute(PCWSTR path) { return OpenOrCreate(nullptr, path, false); }
HANDLE OpenKeyRelative(HANDLE parent, PCWSTR name) { return OpenOrCreate(parent, name, false); }
HANDLE CreateKeyRelative(HANDLE parent, PCWSTR name) { return OpenOrCreate(parent, name, true); }

void CloseKey(HANDLE key) {
    if (key) ZwClose(key);
}

ULONG QueryValue(HANDLE key, PCWSTR valueName, PVOID destination, PULONG length) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ULONG bufferBytes = name.Length + *length + 40;
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bufferBytes, QUERY_BUFFER_TAG));
    if (!info) return 0;
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, bufferBytes, &resultLength);
    ULONG copied = 0;
    if (NT_SUCCESS(status)) {
        copied = info->DataLength < *length ? info->DataLength : *length;
        RtlCopyMemory(destination, reinterpret_cast<PUCHAR>(info) + info->DataOffset, copied);
        *length = copied;
    }
    ExFreePoolWithTag(info, QUERY_BUFFER_TAG);
    return NT_SUCCESS(status) ? 1 : 0;
}

CRegistryParameters::CRegistryParameters()
    : serviceKey(nullptr), parametersKey(nullptr), commonKey(nullptr), isOpen(0), subkeyName(L"Common") {}

ULONG CRegistryParameters::OpenParameters() {
    if (!g_registryPath) return 0;
    serviceKey = OpenKeyAbsolute(g_registryPath);
    if (!serviceKey) return 0;
    parametersKey = OpenOrCreateRelative(serviceKey, L"Parameters");
    CloseKey(serviceKey);
    serviceKey = nullptr;
    return parametersKey ? 1 : 0;
}

ULONG CRegistryParameters::OpenCommon(PCWSTR name) {
    if (isOpen) return 1;
    if (!OpenParameters()) {
        Close();
        return 0;
    }
    commonKey = OpenOrCreateRelative(parametersKey, name);
    CloseKey(parametersKey);
    parametersKey = nullptr;
    if (!commonKey) {
        Close();
        return 0;
    }
    isOpen = 1;
    return 1;
}

void CRegistryParameters::Close() {
    CloseKey(serviceKey);
    CloseKey(parametersKey);
    CloseKey(commonKey);
    serviceKey = parametersKey = commonKey = nullptr;
    isOpen = 0;
}

USHORT QueryDwordValue(CRegistryParameters* parameters, PCWSTR valueName, USHORT defaultValue) {
    if (!parameters->isOpen) return defaultValue;
    ULONG value = 0;
    ULONG length = sizeof(value);
    if (!QueryValue(parameters->commonKey, valueName, &value, &length)) return defaultValue;
    return USHORT(value & 0xFFFF);
}

ULONG QueryCommonValue(CRegistryParameters* parameters, PCWSTR valueName, PULONG value) {
    if (!parameters->isOpen) return 0;
    ULONG length = sizeof(*value);
    *value = 0;
    return QueryValue(parameters->commonKey, valueName, value, &length);
}

ULONG OpenSharedSettingsKey(HANDLE* key) {
    WCHAR path[260];
    if (!NT_SUCCESS(RtlStringCchPrintfW(path, ARRAYSIZE(path), L"%s\\%s\\%s\\%s", SHARED_SETTINGS_ROOT,
                                        SHARED_SETTINGS_CLSID, PACKAGE_GUID_TEXT, SHARED_SETTINGS_ID)))
        return 0;
    *key = OpenKeyAbsolute(path);
    return *key ? 1 : 0;
}

ULONG QuerySharedSettingsValue(HANDLE key, PCWSTR valueName, PULONG value) {
    ULONG length = sizeof(*value);
    *value = 0;
    return QueryValue(key, valueName, value, &length);
}

ULONG WriteDwordValue(HANDLE key, PCWSTR valueName, ULONG value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    return NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value))) ? 1 : 0;
}
