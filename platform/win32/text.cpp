// Wide text of user mode: lengths, bounded copies and wsprintfW, the code
// page conversions (the ANSI and OEM code pages as Latin-1, UTF-8), and the
// conversions the window system's records use.
#include <cstring>

#include "win32_private.h"
#include "window_system.h"
#include "zx/wide_format.h"

using zx::win32::detail::FailWithError;

namespace {

// Converts and measures the wide text that user mode and the window system exchange. Two
// converters do the Unicode work, one for each direction between UTF-16 and UTF-8, and both the
// internal helpers and the Win32 code page calls go through them. They replace malformed input
// with U+FFFD and raise an optional flag, so each caller decides whether bad input is an error.
// The code page calls build the whole result first and copy it only if it fits.
constexpr size_t kWsprintfLimit = 1024;

// Expects a code point up to 0x10FFFF and does not check it. The lead byte carries the length and
// the top bits, each further byte six bits: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        out->push_back(char(c));
    } else if (c < 0x800) {
        out->push_back(char(0xC0 | (c >> 6)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(char(0xE0 | (c >> 12)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else {
        out->push_back(char(0xF0 | (c >> 18)));
        out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD (and counts as
// invalid).
std::string ToUtf8(const char16_t* text, size_t length, bool* invalid) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        // The bound on i + 1 keeps a high surrogate at the very end from reading past the text; it
        // is then treated as unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
            if (invalid) *invalid = true;
        }
        AppendUtf8(&out, c);
    }
    return out;
}

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD (and counts as
// invalid).
std::u16string FromUtf8Bytes(const unsigned char* text, size_t length, bool* invalid) {
    std::u16string out;
    for (size_t i = 0; i < length;) {
        const unsigned char b = text[i];
        // Number of continuation bytes the lead byte announces. The value 4 marks a byte that
        // cannot start a sequence, such as a stray continuation byte.
        size_t extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 4;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // A sequence cut off by the end of the text is bad: E2 82 alone announces two more bytes
        // but has only one.
        bool bad = extra == 4 || i + extra >= length;
        for (size_t k = 1; !bad && k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80) bad = true;
            else c = (c << 6) | (text[i + k] & 0x3F);
        }
        // Refuses values written with more bytes than needed (C0 80 for NUL), values beyond
        // Unicode and encoded surrogates.
        if (!bad && ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) ||
                     c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            bad = true;
        if (bad) {
            if (invalid) *invalid = true;
            out.push_back(u'\xFFFD');
            // Only one byte is skipped, so valid text after a broken lead byte survives: E2 41
            // gives U+FFFD and then "A".
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            // The offset leaves 20 bits to split in two: 0x1F600 becomes 0xF600, giving D83D and
            // DE00.
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace

namespace zx::win32::ui {

std::u16string Text(LPCWSTR text) { return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : u""; }

std::string Utf8(const std::u16string& text) { return ToUtf8(text.data(), text.size(), nullptr); }

std::u16string FromUtf8(const std::string& text) {
    return FromUtf8Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr);
}

// Folds only the letters a to z; accented letters that differ in case count as different.
bool SameTextIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

ClassName ClassNameOf(LPCWSTR nameOrAtom) {
    // An atom is passed as a small number in place of a pointer, so this test must come before the
    // text is read. A null argument also lands here and gives atom 0 with an empty name.
    if (IS_INTRESOURCE(nameOrAtom)) return ClassName{{}, ATOM(reinterpret_cast<ULONG_PTR>(nameOrAtom))};
    return ClassName{Text(nameOrAtom), 0};
}

}  // namespace zx::win32::ui

EXTERN_C int WINAPI lstrlenW(LPCWSTR lpString) {
    if (!lpString) return 0;
    int length = 0;
    while (lpString[length]) ++length;
    return length;
}

EXTERN_C LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2 || iMaxLength <= 0) return lpString1;
    int i = 0;
    // One place is kept for the NUL: with a limit of 4, "Hello" is copied as "Hel". A limit of 1
    // writes just the NUL.
    for (; i < iMaxLength - 1 && lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

EXTERN_C int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list arglist) {
    if (!buffer || !format) return -1;
    // The call has no parameter for the buffer size, so the formatter gets the fixed limit of 1024
    // characters plus one for the NUL.
    const zx::wfmt::BoundedResult result = zx::wfmt::FormatBounded(
        reinterpret_cast<char16_t*>(buffer), kWsprintfLimit + 1, reinterpret_cast<const char16_t*>(format), arglist);
    return int(result.length);
}

EXTERN_C int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const int length = wvsprintfW(buffer, format, args);
    va_end(args);
    return length;
}

// Both directions answer the length needed when the output size is 0, and
// fail with ERROR_INSUFFICIENT_BUFFER when the output is too small. A length
// of -1 includes the terminating NUL.
EXTERN_C int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // An explicit length is taken as given, so the output has a NUL only if the input range
    // contains one.
    const size_t length = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    std::u16string wide;
    if (CodePage == CP_UTF8) {
        bool invalid = false;
        wide = FromUtf8Bytes(bytes, length, &invalid);
        // Without the flag, malformed bytes stay in the result as U+FFFD and the call succeeds.
        if (invalid && (dwFlags & MB_ERR_INVALID_CHARS)) {
            FailWithError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else if (CodePage == CP_ACP || CodePage == CP_OEMCP || CodePage == 1252 || CodePage == 28591) {
        // Each byte maps to the code point of the same value, so no input can fail here.
        for (size_t i = 0; i < length; ++i) wide.push_back(char16_t(bytes[i]));
    } else {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchWideChar == 0) return int(wide.size());
    // Checked before copying, so a buffer that is too small is left untouched.
    if (wide.size() > size_t(cchWideChar)) {
        FailWithError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * 2);
    return int(wide.size());
}

EXTERN_C int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                        LPBOOL lpUsedDefaultChar) {
    if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr)) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto* wide = reinterpret_cast<const char16_t*>(lpWideCharStr);
    // Any negative length means the text is NUL-terminated, and the NUL is converted along with
    // it.
    const size_t length = cchWideChar < 0 ? size_t(lstrlenW(lpWideCharStr)) + 1 : size_t(cchWideChar);
    std::string narrow;
    bool usedDefault = false;
    if (CodePage == CP_UTF8) {
        narrow = ToUtf8(wide, length, nullptr);
    } else if (CodePage == CP_ACP || CodePage == CP_OEMCP || CodePage == 1252 || CodePage == 28591) {
        const char fallback = lpDefaultChar ? *lpDefaultChar : '?';
        // Works on single UTF-16 units, so a surrogate pair yields two fallback characters.
        for (size_t i = 0; i < length; ++i) {
            if (wide[i] < 0x100) {
                narrow.push_back(char(wide[i]));
            } else {
                narrow.push_back(fallback);
                usedDefault = true;
            }
        }
    } else {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Set before the size checks, so a query for the needed length reports it as well. With UTF-8
    // it is FALSE, as that path uses no default character.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    if (cbMultiByte == 0) return int(narrow.size());
    if (narrow.size() > size_t(cbMultiByte)) {
        FailWithError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return int(narrow.size());
}
