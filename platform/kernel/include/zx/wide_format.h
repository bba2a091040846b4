// The formatting core behind the bounded UTF-16 formatters (RtlStringCchPrintfW
// in the kernel, the wide C runtime of the user-mode layer).
//
// Conversions follow the Windows rules rather than the C library's: in a wide
// format %s and %c take WCHAR text and %S, %C take narrow text; the h prefix
// always means narrow and l or w always mean wide. %Z takes a PANSI_STRING and
// %wZ a PUNICODE_STRING. Integer size prefixes: hh, h, l (32 bits, as LONG is),
// ll, L, I64 (64 bits), I32, and I, z, t, j (pointer-sized / 64 bits).
// Supported: d i u o x X c s Z p e E f g G a A and %%; flags - + space # 0,
// width and precision, both also as *. A conversion that is not understood is
// copied to the output as written. Narrow text is widened byte by byte (the
// ANSI code page is treated as Latin-1).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace zx::wfmt {

// Which width %s and %c mean when no prefix says it.
enum class Default { Wide, Narrow };

// Receives the formatted text one UTF-16 unit at a time.
class Sink {
public:
    virtual void Put(char16_t c) = 0;

protected:
    ~Sink() = default;
};

// Formats into the sink; returns the number of units produced.
size_t Format(Sink& out, const char16_t* format, va_list args, Default strings = Default::Wide);

// Formats into dest, which holds cchDest units (cchDest > 0): at most
// cchDest - 1 units of text and always a terminating NUL.
struct BoundedResult {
    size_t length;   // units written, without the NUL
    bool truncated;  // the full text did not fit
};
BoundedResult FormatBounded(char16_t* dest, size_t cchDest, const char16_t* format, va_list args,
                            Default strings = Default::Wide);

std::u16string FormatToString(const char16_t* format, va_list args, Default strings = Default::Wide);

}  // namespace zx::wfmt
