// Run-time library strings and the bounded UTF-16 formatter.
#include <gtest/gtest.h>
#include <ntstrsafe.h>
#include <wdm.h>

#include <string>

namespace {

std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else out += "\\u" + std::to_string(static_cast<unsigned>(c));
    }
    return out;
}

// Needs 16-bit WCHARs and a terminating NUL; a counted string that fills its buffer must be built
// from its length instead.
std::u16string Text(const WCHAR* s) { return reinterpret_cast<const char16_t*>(s); }

TEST(RtlStringCchPrintfW, FormatsWithTheWindowsMeaningOfEachConversion) {
    WCHAR out[64];
    struct Case {
        std::u16string expected;
        // A plain function pointer is enough because the lambdas capture nothing; each carries its
        // own variadic argument list, which a table could not store.
        NTSTATUS (*format)(WCHAR* out, size_t cch);
    };
    // Precision applies before width: %4.2s cuts abcdef to ab, then pads it to four characters. In
    // %04d the sign counts towards the width, so -5 gives -005. Plain %s takes a wide string here,
    // and %S and %hs a narrow one.
    const Case cases[] = {
        {u"\\Device\\Kxwm7394001", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"\\Device\\%s%03d", L"Kxwm7394", 1); }},
        {u"wide narrow", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"%ls %S", L"wide", "narrow"); }},
        {u"narrow", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"%hs", "narrow"); }},
        {u"WaveOut2-1", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"WaveOut%d-%i", 2, 1); }},
        {u"-42 4294967295", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"%d %u", -42, 0xFFFFFFFFu); }},
        {u"ff FF 0x1f", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"%x %X %#x", 255, 255, 31); }},
        {u"[   7] [7   ] [007]", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"[%4d] [%-4d] [%.3d]", 7, 7, 7); }},
        {u"[  ab]", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"[%4.2s]", L"abcdef"); }},
        {u"-005", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"%04d", -5); }},
        {u"x% \u00e9", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"%c%% %c", L'x', 0xE9); }},
        // l is 32 bits as LONG is; ll, I64 and z are 64 bits.
        {u"-1 12345678901 ffffffffffffffff 18",
         [](WCHAR* o, size_t n) {
             // A variadic call does not convert arguments to what the format expects, so each one
             // is given the exact width its conversion reads.
             return RtlStringCchPrintfW(o, n, L"%ld %lld %I64x %zu", (LONG)-1, 12345678901LL, ~0ULL, (size_t)18);
         }},
        {u"(null)", [](WCHAR* o, size_t n) { return RtlStringCchPrintfW(o, n, L"%s", (const WCHAR*)nullptr); }},
        {u"name=Pin", [](WCHAR* o, size_t n) {
             // The %wZ conversion takes a pointer to the UNICODE_STRING, not to its characters.
             UNICODE_STRING s;
             RtlInitUnicodeString(&s, L"Pin");
             return RtlStringCchPrintfW(o, n, L"name=%wZ", &s);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format(out, ARRAYSIZE(out)), STATUS_SUCCESS) << Utf8(c.expected);
        EXPECT_EQ(Text(out), c.expected) << Utf8(Text(out));
    }
}

TEST(RtlStringCchPrintfW, TruncatesToTheBufferAndReportsOverflow) {
    WCHAR out[8];
    // The filler ensures that a terminator found later was written by the formatter. Midi1-2 is
    // seven characters, which with the NUL fills all eight.
    for (auto& c : out) c = L'#';
    EXPECT_EQ(RtlStringCchPrintfW(out, 8, L"Midi%d-%d-overlong", 1, 2), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(out), u"Midi1-2");
    // Room for one character is room for the NUL alone, so the result is an empty string and still
    // an overflow.
    EXPECT_EQ(RtlStringCchPrintfW(out, 1, L"abc"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(out[0], 0);
    out[0] = L'#';
    EXPECT_EQ(RtlStringCchPrintfW(out, 0, L"abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out[0], L'#') << "cchDest 0 must not write";
}

TEST(RtlStringCch, CopyCatAndLengthAreBounded) {
    WCHAR out[6];
    EXPECT_EQ(RtlStringCchCopyW(out, 6, L"abc"), STATUS_SUCCESS);
    // Three characters plus two and the NUL fill the six exactly; the next append has no room for
    // even one more.
    EXPECT_EQ(RtlStringCchCatW(out, 6, L"de"), STATUS_SUCCESS);
    EXPECT_EQ(Text(out), u"abcde");
    EXPECT_EQ(RtlStringCchCatW(out, 6, L"f"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(out), u"abcde");
    // The limit passed in counts, not the array's size: 4 leaves three characters and the NUL.
    EXPECT_EQ(RtlStringCchCopyW(out, 4, L"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(out), u"abc");

    size_t length = 99;
    EXPECT_EQ(RtlStringCchLengthW(L"abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCchLengthW(L"abc", 3, &length), STATUS_INVALID_PARAMETER) << "no NUL within cchMax";
    // A failed call writes 0 rather than leaving the 3 from the call before.
    EXPECT_EQ(length, 0u);
    // Three characters and the NUL take 8 bytes, so a limit of 8 just suffices and 6 misses the
    // NUL. The reported length leaves the NUL out.
    EXPECT_EQ(RtlStringCbLengthW(L"abc", 8, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(RtlStringCbLengthW(L"abc", 6, &length), STATUS_INVALID_PARAMETER);
}

TEST(RtlUnicodeString, CompareIsOrderedAndCaseInsensitiveBeyondAscii) {
    struct Case {
        const WCHAR* a;
        const WCHAR* b;
        bool insensitive;
        int sign;
    };
    // The first difference decides: in the case-sensitive device path e (0x65) is above E (0x45),
    // giving 1 although the final X is below x. A string that is a prefix of the other sorts
    // first. U+00FF has its capital at U+0178, outside Latin-1.
    const Case cases[] = {
        {L"\\Device\\X", L"\\DEVICE\\x", true, 0},
        {L"\\Device\\X", L"\\DEVICE\\x", false, 1},
        {L"caf\u00e9", L"CAF\u00c9", true, 0},
        {L"\u00ff", L"\u0178", true, 0},
        {L"\u0142", L"\u0141", true, 0},
        {L"abc", L"abd", true, -1},
        {L"ab", L"abc", true, -1},
        {L"abc", L"ab", false, 1},
    };
    for (const auto& c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        LONG r = RtlCompareUnicodeString(&a, &b, c.insensitive);
        // Only the sign of the result is compared, so the routine may return a difference of any
        // size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << Utf8(Text(c.a)) << " vs " << Utf8(Text(c.b));
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive) != 0, c.sign == 0);
    }
}

TEST(RtlUnicodeString, CopyAndAppendRespectMaximumLength) {
    WCHAR buffer[8];
    UNICODE_STRING dest{0, sizeof(buffer), buffer};
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, L"abcdefghij");
    // Ten characters are 20 bytes; MaximumLength adds 2 for the literal's NUL.
    EXPECT_EQ(source.Length, 20);
    EXPECT_EQ(source.MaximumLength, 22);

    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, sizeof(buffer)) << "copy truncates to MaximumLength";
    // The copy fills all 16 bytes and leaves no NUL, so the string is built from a count; Text
    // would read past the buffer.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer), 8), u"abcdefgh");

    // Length alone marks what is in use, so zeroing it empties the string although the old
    // characters stay in the buffer.
    dest.Length = 0;
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"\\??\\"), STATUS_SUCCESS);
    UNICODE_STRING tail;
    RtlInitUnicodeString(&tail, L"Kx");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &tail), STATUS_SUCCESS);
    EXPECT_EQ(Text(buffer), u"\\??\\Kx") << "NUL-terminated while there is room";
    RtlInitUnicodeString(&tail, L"wm7");
    // 12 bytes in use plus 6 for wm7 make 18, over the 16 available. Unlike the copy above, an
    // append is all or nothing.
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &tail), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"wm7"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 12) << "a failed append leaves the string as it was";
}

TEST(RtlIntegerToUnicodeString, ConvertsInEachBase) {
    // Enough for the longest result, the 32 binary digits of a ULONG, and a NUL.
    WCHAR buffer[33];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    struct Case {
        ULONG value, base;
        std::u16string expected;
    };
    // Base 0 means decimal. The same destination serves each case, as a conversion replaces the
    // text instead of appending.
    for (const Case& c : {Case{1234, 10, u"1234"}, Case{1234, 0, u"1234"}, Case{0xBEEF, 16, u"BEEF"},
                          Case{8, 8, u"10"}, Case{5, 2, u"101"}, Case{0, 10, u"0"}}) {
        ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(s.Buffer), s.Length / 2), c.expected);
    }
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &s), STATUS_INVALID_PARAMETER);
    // 4 bytes hold two characters, and 123 needs three.
    UNICODE_STRING small{0, 4, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &small), STATUS_BUFFER_OVERFLOW);
}

TEST(RtlCompareMemory, CountsMatchingLeadingBytes) {
    const UCHAR a[] = {1, 2, 3, 4};
    const UCHAR b[] = {1, 2, 9, 4};
    // Counting stops at the first mismatch, index 2; the equal byte at index 3 adds nothing.
    EXPECT_EQ(RtlCompareMemory(a, b, 4), 2u);
    EXPECT_EQ(RtlCompareMemory(a, a, 4), 4u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

}  // namespace
