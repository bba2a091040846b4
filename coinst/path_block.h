// The directories a co-installer call works with, read afresh for every call.
#pragma once

#include <windows.h>

// Copies a directory path of 1 to MAX_PATH - 1 characters (what a buffer of
// MAX_PATH characters can hold with its NUL) and removes one trailing
// backslash; a path of another length gives an empty text. `length` is what
// the directory call answered, so a path that did not fit is never read.
void CopyDirectoryPath(WCHAR* destination, const WCHAR* source, UINT length);

struct PathBlock {
    // Both from the directory calls, without a trailing backslash.
    void Build();

    WCHAR windowsDirectory[MAX_PATH] = {};
    WCHAR systemDirectory[MAX_PATH] = {};
};

// Joins parts with backslashes into a buffer of `size` characters; false,
// with an empty text, when the result would not fit.
bool JoinPath(WCHAR* destination, size_t size, const WCHAR* const* parts, size_t count);
template <size_t Size, size_t Count>
bool JoinPath(WCHAR (&destination)[Size], const WCHAR* const (&parts)[Count]) {
    return JoinPath(destination, Size, parts, Count);
}

// The length of a NUL-terminated text, and a comparison that ignores the
// case of ASCII letters only.
size_t TextLength(const WCHAR* text);
bool SameAsciiText(const WCHAR* a, const WCHAR* b);
