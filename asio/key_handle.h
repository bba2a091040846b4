// One owned registry key handle, for the ANSI text of the ASIO driver's
// self-registration (CKeyHandle) and the UTF-16 text of the co-installer
// (CWideKeyHandle): the same handling over the two character sets' calls.
#pragma once

#include <windows.h>

namespace key_calls {
inline LSTATUS Open(HKEY root, const char* path, REGSAM access, HKEY* key) {
    return RegOpenKeyExA(root, path, 0, access, key);
}
inline LSTATUS Open(HKEY root, const WCHAR* path, REGSAM access, HKEY* key) {
    return RegOpenKeyExW(root, path, 0, access, key);
}
inline LSTATUS EnumerateSubKey(HKEY key, DWORD index, char* name, DWORD* length) {
    return RegEnumKeyExA(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
}
inline LSTATUS EnumerateSubKey(HKEY key, DWORD index, WCHAR* name, DWORD* length) {
    return RegEnumKeyExW(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
}
inline LSTATUS DeleteKey(HKEY parent, const char* subKey) { return RegDeleteKeyA(parent, subKey); }
inline LSTATUS DeleteKey(HKEY parent, const WCHAR* subKey) { return RegDeleteKeyW(parent, subKey); }
}  // namespace key_calls

template <typename Char>
class CKeyHandleOf {
public:
    CKeyHandleOf() = default;
    ~CKeyHandleOf() { Close(); }
    CKeyHandleOf(const CKeyHandleOf&) = delete;
    CKeyHandleOf& operator=(const CKeyHandleOf&) = delete;

    LSTATUS Open(HKEY root, const Char* path, REGSAM access) {
        Close();
        return key_calls::Open(root, path, access, &key_);
    }
    // Closes the key and forgets it.
    void Close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY Get() const { return key_; }

    // Deletes parent\subKey with everything below it, deepest keys first
    // (a key that has subkeys cannot be deleted): the subkey at index 0 is
    // enumerated into a buffer of 256 characters and its tree deleted until
    // none is left; the first error ends it.
    static LSTATUS DeleteKeyTree(HKEY parent, const Char* subKey) {
        CKeyHandleOf key;
        LSTATUS error = key.Open(parent, subKey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
        if (error != ERROR_SUCCESS) return error;
        for (;;) {
            Char child[kSubKeyNameChars];
            DWORD length = kSubKeyNameChars;
            error = key_calls::EnumerateSubKey(key.Get(), 0, child, &length);
            if (error == ERROR_NO_MORE_ITEMS) break;
            if (error != ERROR_SUCCESS) return error;
            error = DeleteKeyTree(key.Get(), child);
            if (error != ERROR_SUCCESS) return error;
        }
        key.Close();
        return key_calls::DeleteKey(parent, subKey);
    }

private:
    static constexpr DWORD kSubKeyNameChars = 256;
    HKEY key_ = nullptr;
};

using CKeyHandle = CKeyHandleOf<char>;
using CWideKeyHandle = CKeyHandleOf<WCHAR>;
