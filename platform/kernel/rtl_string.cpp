// Run-time library strings: counted UNICODE_STRINGs, the bounded NUL-terminated
// routines of ntstrsafe.h and byte comparison. Everything is UTF-16; nothing
// here binds to the C library's 32-bit wide functions.
#include <ntstrsafe.h>
#include <wdm.h>

#include "zx/wide_format.h"

namespace {

// Casts between WCHAR and char16_t without converting anything, which requires both to be 16-bit
// units.
const char16_t* U(PCWSTR s) { return reinterpret_cast<const char16_t*>(s); }
char16_t* U(PWSTR s) { return reinterpret_cast<char16_t*>(s); }

// Counts units up to the NUL without a limit, so the string must be terminated.
size_t Length(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Length within at most cchMax units; false when there is no NUL in them.
bool BoundedLength(const char16_t* s, size_t cchMax, size_t* length) {
    for (size_t n = 0; n < cchMax; ++n) {
        if (s[n] == 0) {
            *length = n;
            return true;
        }
    }
    return false;
}

// A size of zero is refused because there would be no room even for the NUL. The routines that
// write rely on this to store at least one unit.
bool ValidCch(size_t cch) { return cch != 0 && cch <= NTSTRSAFE_MAX_CCH; }

}  // namespace

// Copies no characters: the result points into SourceString, which must outlive it. A null source
// gives an empty string with a null buffer. A longer source is cut in the counts alone, at 0xFFFC
// bytes, so that MaximumLength reaches 0xFFFE and still fits a USHORT.
EXTERN_C VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = Length(U(SourceString)) * sizeof(WCHAR);
    // A UNICODE_STRING counts at most 0xFFFE bytes including the NUL.
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

EXTERN_C VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    // Cuts the text to the room there is, without reporting it. Clearing the low bit keeps whole
    // units when MaximumLength is odd: with 7 bytes of room, 6 are copied.
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength & ~1;
    memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // The NUL is added when there is room for it. A destination filled to the end has none, so
    // readers must go by Length.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

// Maps one unit to one unit by ranges, and what no range covers comes back unchanged. The order of
// the tests matters, since later ones rely on earlier ones having returned.
EXTERN_C WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    char16_t c = static_cast<char16_t>(SourceCharacter);
    if (c >= u'a' && c <= u'z') return c - 0x20;
    if (c < 0xE0) return c;
    // Latin-1 supplement (the division sign has no case).
    if (c <= 0xFE) return c == 0xF7 ? c : c - 0x20;
    if (c == 0xFF) return 0x178;
    // Latin Extended-A: pairs with the capital first, in three runs whose
    // parity differs.
    if (c >= 0x100 && c <= 0x137) return (c & 1) ? c - 1 : c;
    // In this run the capitals are odd, so 0x13A goes to 0x139. In the run before they are even,
    // so 0x101 goes to 0x100. Units between the runs, such as 0x138 and 0x149, are left alone.
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
    if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
    // Greek and Cyrillic basic letters.
    if (c == 0x3C2) return 0x3A3;
    // The final sigma 0x3C2 has to be handled before this range, which would turn it into 0x3A2
    // and not into the capital sigma 0x3A3.
    if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// The first differing unit decides, as an unsigned difference. If one string is a prefix of the
// other, the difference in length decides, so "ab" against "abcd" gives -2. With case folding the
// difference is between the capitals.
EXTERN_C LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) return static_cast<LONG>(static_cast<char16_t>(a)) - static_cast<LONG>(static_cast<char16_t>(b));
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

EXTERN_C BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive) {
    // Folding maps unit to unit and cannot change a length, so strings of different lengths are
    // unequal in either mode.
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

namespace {
// All or nothing: when the text does not fit, the destination stays as it was. The sum is taken in
// size_t and does not wrap at 16 bits. memmove allows a string to be appended to itself.
NTSTATUS Append(PUNICODE_STRING Destination, const WCHAR* source, size_t bytes) {
    if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}
}  // namespace

EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source) return STATUS_SUCCESS;
    return Append(Destination, Source, Length(U(Source)) * sizeof(WCHAR));
}

EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!Source || Source->Length == 0) return STATUS_SUCCESS;
    return Append(Destination, Source->Buffer, Source->Length);
}

EXTERN_C NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    // Base 2 needs up to 32 digits for a 32-bit value, the longest case.
    char16_t digits[33];
    int n = 0;
    // Digits come out lowest first and are reversed when copied: 10 in base 2 gives 0, 1, 0, 1 and
    // is stored as "1010". Running the body before the test makes zero yield "0".
    do {
        digits[n++] = static_cast<char16_t>("0123456789ABCDEF"[Value % Base]);
        Value /= Base;
    } while (Value != 0);
    size_t bytes = static_cast<size_t>(n) * sizeof(WCHAR);
    // Tested before anything is stored, so a buffer that is too small is left untouched. The NUL
    // is not counted, and is added only if it fits.
    if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
    String->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= String->MaximumLength) String->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

// Returns the number of equal bytes at the start, not an order. Equal blocks return Length itself.
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const unsigned char* a = static_cast<const unsigned char*>(Source1);
    const unsigned char* b = static_cast<const unsigned char*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

EXTERN_C NTSTATUS NTAPI RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
    if (!ValidCch(cchDest) || !pszDest) return STATUS_INVALID_PARAMETER;
    if (!pszFormat) {
        // The destination is already known to hold at least one unit, so the caller gets an empty
        // string along with the error.
        pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    zx::wfmt::BoundedResult r = zx::wfmt::FormatBounded(U(pszDest), cchDest, U(pszFormat), argList);
    return r.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

EXTERN_C NTSTATUS NTAPI RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    if (!ValidCch(cchDest) || !pszDest) return STATUS_INVALID_PARAMETER;
    size_t i = 0;
    // Stops one unit early to leave room for the NUL. With cchDest 4, "abc" fits, while "abcd" is
    // stored as "abc" and reported as an overflow because pszSrc[3] is not the NUL.
    for (; i + 1 < cchDest && pszSrc[i]; ++i) pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
    return pszSrc[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    if (!ValidCch(cchDest) || !pszDest) return STATUS_INVALID_PARAMETER;
    size_t used;
    // The NUL was found inside the buffer, so used is less than cchDest and the copy gets at least
    // one unit. With "abc" in 6 units, appending "def" leaves "abcde" and reports an overflow.
    if (!BoundedLength(U(pszDest), cchDest, &used)) return STATUS_INVALID_PARAMETER;
    return RtlStringCchCopyW(pszDest + used, cchDest - used, pszSrc);
}

EXTERN_C NTSTATUS NTAPI RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength) {
    size_t length = 0;
    // The tests run left to right, so a null pointer is not read. A cchMax of zero finds no NUL
    // and is an error.
    bool ok = psz && cchMax <= NTSTRSAFE_MAX_CCH && BoundedLength(U(psz), cchMax, &length);
    if (pcchLength) *pcchLength = ok ? length : 0;
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

EXTERN_C NTSTATUS NTAPI RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) {
    size_t length = 0;
    // The limit is in bytes and an odd last byte is dropped, so 7 bytes allow 3 units. The result
    // is converted back to bytes.
    bool ok = psz && cbMax / sizeof(WCHAR) <= NTSTRSAFE_MAX_CCH &&
              BoundedLength(U(psz), cbMax / sizeof(WCHAR), &length);
    if (pcbLength) *pcbLength = ok ? length * sizeof(WCHAR) : 0;
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
