#include "path_block.h"

void CopyDirectoryPath(WCHAR* destination, const WCHAR* source, UINT length) {
    destination[0] = 0;
    if (length < 1 || length >= MAX_PATH) return;
    for (UINT i = 0; i < length; ++i) destination[i] = source[i];
    destination[length] = 0;
    if (destination[length - 1] == L'\\') destination[length - 1] = 0;
}

void PathBlock::Build() {
    WCHAR buffer[MAX_PATH];
    UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
    CopyDirectoryPath(windowsDirectory, buffer, length);
    length = GetSystemDirectoryW(buffer, MAX_PATH);
    CopyDirectoryPath(systemDirectory, buffer, length);
}

bool JoinPath(WCHAR* destination, size_t size, const WCHAR* const* parts, size_t count) {
    size_t at = 0;
    for (size_t p = 0; p < count; ++p) {
        const size_t length = TextLength(parts[p]);
        const size_t separator = p > 0 ? 1 : 0;
        if (at + separator + length >= size) {
            destination[0] = 0;
            return false;
        }
        if (separator) destination[at++] = L'\\';
        for (size_t i = 0; i < length; ++i) destination[at++] = parts[p][i];
    }
    destination[at] = 0;
    return true;
}

size_t TextLength(const WCHAR* text) {
    size_t length = 0;
    while (text[length]) ++length;
    return length;
}

bool SameAsciiText(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        const WCHAR x = *a >= L'A' && *a <= L'Z' ? WCHAR(*a + 32) : *a;
        const WCHAR y = *b >= L'A' && *b <= L'Z' ? WCHAR(*b + 32) : *b;
        if (x != y) return false;
        if (!x) return true;
    }
}
