// Self-registration: the COM class key and the ASIO driver-list entry of
// asio_identity.h. Each registration call builds its paths anew and works
// on the registry alone. A class key that names another file is left alone;
// the driver-list entry is always written from scratch.
#pragma once

#include <windows.h>

#include "key_handle.h"

class CAsioRegistrar {
public:
    void BuildPaths();
    // Both answer whether every registry step that the layout needs
    // succeeded.
    bool RegisterAsioServer(const char* classIdText, const char* fileName, const char* asioKeyName,
                            const char* description);
    bool UnregisterAsioServer(const char* classIdText, const char* fileName, const char* asioKeyName);

    char windowsDirectory[MAX_PATH] = {};
    char systemDirectory[MAX_PATH] = {};
};
