// The co-installer's working object, built afresh for every call of the
// entry point: on installation it registers both builds of the ASIO driver
// (the 64-bit library in the 64-bit registry view, the 32-bit one in the
// 32-bit view, through the Wow6432Node keys), on removal it deletes the
// control-panel file of earlier installations and unregisters both. It keeps
// no state between calls and shows nothing; a registry or file operation
// that fails is passed over, so the device's installation never stops here.
#pragma once

#include <windows.h>

#include "../asio/key_handle.h"
#include "path_block.h"

// Where a registry view keeps the layout: the parent of the class keys under
// HKEY_CLASSES_ROOT and the parent of the ASIO driver list under
// HKEY_LOCAL_MACHINE.
struct RegistryView {
    const WCHAR* classesKey;
    const WCHAR* softwareKey;
};

class CCoInstaller {
public:
    void RegisterAsioDrivers();
    void UnregisterAsioDrivers();

    // Each answers 1: failing registry calls are not reported.
    int RegisterAsioServer(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName,
                           const WCHAR* description);
    int RegisterAsioServerWow64(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName,
                                const WCHAR* description);
    int UnregisterAsioServer(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName);
    int UnregisterAsioServerWow64(const WCHAR* classIdText, const WCHAR* fileName, const WCHAR* asioKeyName);
    void DeleteControlPanelApplet();

    // A key exists when it opens with KEY_READ.
    static bool KeyExists(HKEY root, const WCHAR* path);
    // True when parent\name exists or is created under the parent opened
    // with KEY_ALL_ACCESS.
    static bool EnsureSubKey(HKEY root, const WCHAR* parent, const WCHAR* name);
    // A REG_SZ with its NUL; name null for the default value.
    static bool SetStringValue(HKEY root, const WCHAR* path, const WCHAR* name, const WCHAR* text);
    // Reads the value only when its size is below byteSize; the text read
    // always ends with a NUL inside the buffer.
    static bool QueryStringValue(HKEY root, const WCHAR* path, const WCHAR* name, WCHAR* buffer, DWORD byteSize);
    static bool DeleteSubKeyTree(HKEY root, const WCHAR* parent, const WCHAR* name);

    PathBlock paths;

private:
    int RegisterInView(const RegistryView& view, const WCHAR* serverPath, const WCHAR* classIdText,
                       const WCHAR* asioKeyName, const WCHAR* description);
    int UnregisterInView(const RegistryView& view, const WCHAR* classIdText, const WCHAR* asioKeyName);
};
