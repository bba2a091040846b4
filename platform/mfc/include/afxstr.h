// CString of the framework subset: a wide-character string (the program is
// Unicode), with the members the settings program uses. It owns its buffer
// and never shares it; copies are deep.
//
// The subset formats and compares on its own instead of calling the C
// runtime's wide routines, and keeps its buffer itself instead of using the
// C++ library, so that it behaves the same wherever wchar_t is 16-bit and
// needs nothing a Windows program does not link. Narrow text converts byte by byte (each byte becomes the code unit
// of the same value), which is exact for ASCII, the only narrow text the
// program meets.
#pragma once

#include <windows.h>

#include <stdarg.h>

class CString {
public:
    CString();
    CString(const CString& other);
    CString(CString&& other) noexcept;
    CString(const wchar_t* text);
    CString(const wchar_t* text, int length);
    CString(const char* text);
    ~CString();

    CString& operator=(const CString& other);
    CString& operator=(CString&& other) noexcept;
    CString& operator=(const wchar_t* text);
    CString& operator+=(const CString& other);
    CString& operator+=(const wchar_t* text);
    CString& operator+=(wchar_t c);

    operator const wchar_t*() const { return GetString(); }
    const wchar_t* GetString() const;
    int GetLength() const { return length_; }
    bool IsEmpty() const { return length_ == 0; }
    void Empty();
    wchar_t GetAt(int index) const { return data_[index]; }
    CString Left(int count) const;

    // Ordinal comparison of the UTF-16 code units: <0, 0 or >0.
    int Compare(const wchar_t* text) const;
    // The same with the letters A to Z taken as a to z.
    int CompareNoCase(const wchar_t* text) const;

    // Replaces every occurrence of `from` (scanning left to right, never
    // overlapping) by `to`; returns how many were replaced.
    int Replace(const wchar_t* from, const wchar_t* to);

    // printf-style formatting with the conversions %d %i %u %x %X %c %s (a
    // wide string; a null pointer gives "(null)") and %%, the flags '-' and
    // '0', a width (also '*') and, for %s, a precision.
    void Format(const wchar_t* format, ...);
    void FormatV(const wchar_t* format, va_list arguments);

    // The string resource `id` of the module's resources in the thread's
    // user-interface language; false (and the string left as it was) when
    // there is none or it is empty.
    BOOL LoadString(UINT id);

    // A writable buffer of at least minLength characters plus a terminator;
    // ReleaseBuffer takes the text up to its first zero (or newLength).
    wchar_t* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

    friend bool operator==(const CString& a, const CString& b) { return a.Compare(b) == 0; }
    friend bool operator==(const CString& a, const wchar_t* b) { return a.Compare(b) == 0; }
    friend bool operator!=(const CString& a, const CString& b) { return a.Compare(b) != 0; }
    friend bool operator!=(const CString& a, const wchar_t* b) { return a.Compare(b) != 0; }
    friend CString operator+(const CString& a, const CString& b);

private:
    // Room for capacity characters and the terminator, the text kept.
    void Reserve(int capacity);
    void Assign(const wchar_t* text, int length);
    void Append(const wchar_t* text, int length);
    void Swap(CString& other);

    wchar_t* data_ = nullptr;  // null while empty and never grown
    int length_ = 0;
    int capacity_ = 0;
};

// The length of a zero-terminated wide string (0 for null).
int AfxWideLength(const wchar_t* text);
