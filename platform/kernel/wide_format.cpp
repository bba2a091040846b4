// The UTF-16 formatting core shared by the kernel's and the user-mode layer's
// bounded formatters.
#include "zx/wide_format.h"

#include <type_traits>

#include <wdm.h>

#include <cstdint>
#include <cstdio>

namespace zx::wfmt {
namespace {

struct Conversion {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    int precision = -1;
    enum class Size { Default, Char, Short, Long32, Long64, Pointer } size = Size::Default;
    enum class Text { Default, Narrow, Wide } text = Text::Default;
};

class Writer {
public:
    explicit Writer(Sink& sink) : sink_(sink) {}
    void Put(char16_t c) {
        sink_.Put(c);
        ++count_;
    }
    void Repeat(char16_t c, int n) {
        for (int i = 0; i < n; ++i) Put(c);
    }
    size_t Count() const { return count_; }

private:
    Sink& sink_;
    size_t count_ = 0;
};

// Pads a piece of text of `length` units to the conv's width, writing it with
// `emit`.
template <typename Emit>
void Padded(Writer& w, const Conversion& conv, size_t length, Emit emit) {
    int pad = conv.width > static_cast<int>(length) ? conv.width - static_cast<int>(length) : 0;
    if (!conv.left) w.Repeat(u' ', pad);
    emit();
    if (conv.left) w.Repeat(u' ', pad);
}

void Integer(Writer& w, const Conversion& conv, uint64_t magnitude, bool negative, unsigned base, bool upper,
             const char16_t* prefix) {
    char16_t digits[64];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude != 0) {
        digits[n++] = static_cast<char16_t>(set[magnitude % base]);
        magnitude /= base;
    }
    int precision = conv.precision < 0 ? 1 : conv.precision;
    int zeros = precision > n ? precision - n : 0;
    char16_t sign = negative ? u'-' : conv.plus ? u'+' : conv.space ? u' ' : 0;
    int prefixLength = 0;
    while (prefix && prefix[prefixLength]) ++prefixLength;
    int body = (sign ? 1 : 0) + prefixLength + zeros + n;
    int pad = conv.width > body ? conv.width - body : 0;
    bool zeroPad = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zeroPad) w.Repeat(u' ', pad);
    if (sign) w.Put(sign);
    for (int i = 0; i < prefixLength; ++i) w.Put(prefix[i]);
    if (zeroPad) w.Repeat(u'0', pad);
    w.Repeat(u'0', zeros);
    while (n > 0) w.Put(digits[--n]);
    if (conv.left) w.Repeat(u' ', pad);
}

// Text of UTF-16 units or of narrow bytes (widened as Latin-1), up to the
// precision, the available length or a NUL.
template <typename Char>
void Text(Writer& w, const Conversion& conv, const Char* text, size_t available) {
    size_t length = 0;
    size_t limit = conv.precision < 0 ? available : static_cast<size_t>(conv.precision);
    if (limit > available) limit = available;
    while (length < limit && text[length]) ++length;
    Padded(w, conv, length, [&] {
        for (size_t i = 0; i < length; ++i) w.Put(static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(text[i])));
    });
}

bool WantsWide(const Conversion& conv, bool upperCaseConversion, Default strings) {
    if (conv.text == Conversion::Text::Wide) return true;
    if (conv.text == Conversion::Text::Narrow) return false;
    bool wideByDefault = strings == Default::Wide;
    return upperCaseConversion ? !wideByDefault : wideByDefault;
}

void Floating(Writer& w, const Conversion& conv, char conversion, double value) {
    char format[32];
    int f = 0;
    format[f++] = '%';
    if (conv.left) format[f++] = '-';
    if (conv.plus) format[f++] = '+';
    if (conv.space) format[f++] = ' ';
    if (conv.alternate) format[f++] = '#';
    if (conv.zero) format[f++] = '0';
    format[f++] = '*';
    format[f++] = '.';
    format[f++] = '*';
    format[f++] = conversion;
    format[f] = 0;
    char text[512];
    int n = snprintf(text, sizeof(text), format, conv.width, conv.precision < 0 ? 6 : conv.precision, value);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof(text))) n = sizeof(text) - 1;
    for (int i = 0; i < n; ++i) w.Put(static_cast<unsigned char>(text[i]));
}

}  // namespace

size_t Format(Sink& out, const char16_t* format, va_list args, Default strings) {
    Writer w(out);
    if (!format) return 0;
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            w.Put(*p++);
            continue;
        }
        const char16_t* start = p++;
        Conversion conv;
        for (;; ++p) {
            if (*p == u'-') conv.left = true;
            else if (*p == u'+') conv.plus = true;
            else if (*p == u' ') conv.space = true;
            else if (*p == u'#') conv.alternate = true;
            else if (*p == u'0') conv.zero = true;
            else break;
        }
        if (*p == u'*') {
            conv.width = va_arg(args, int);
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') conv.width = conv.width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            conv.precision = 0;
            if (*p == u'*') {
                conv.precision = va_arg(args, int);
                if (conv.precision < 0) conv.precision = -1;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') conv.precision = conv.precision * 10 + (*p++ - u'0');
            }
        }
        // Size and width prefixes.
        if (p[0] == u'h' && p[1] == u'h') {
            conv.size = Conversion::Size::Char;
            p += 2;
        } else if (*p == u'h') {
            conv.size = Conversion::Size::Short;
            conv.text = Conversion::Text::Narrow;
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            conv.size = Conversion::Size::Long64;
            p += 2;
        } else if (*p == u'l') {
            conv.size = Conversion::Size::Long32;
            conv.text = Conversion::Text::Wide;
            ++p;
        } else if (*p == u'w') {
            conv.text = Conversion::Text::Wide;
            ++p;
        } else if (*p == u'L') {
            conv.size = Conversion::Size::Long64;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            conv.size = Conversion::Size::Long64;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            conv.size = Conversion::Size::Long32;
            p += 3;
        } else if (*p == u'I' || *p == u'z' || *p == u't' || *p == u'j') {
            conv.size = Conversion::Size::Pointer;
            ++p;
        }

        auto fetchSigned = [&]() -> int64_t {
            switch (conv.size) {
            case Conversion::Size::Long64:
            case Conversion::Size::Pointer: return va_arg(args, long long);
            case Conversion::Size::Short: return static_cast<short>(va_arg(args, int));
            case Conversion::Size::Char: return static_cast<signed char>(va_arg(args, int));
            default: return va_arg(args, int);
            }
        };
        auto fetchUnsigned = [&]() -> uint64_t {
            switch (conv.size) {
            case Conversion::Size::Long64:
            case Conversion::Size::Pointer: return va_arg(args, unsigned long long);
            case Conversion::Size::Short: return static_cast<unsigned short>(va_arg(args, unsigned));
            case Conversion::Size::Char: return static_cast<unsigned char>(va_arg(args, unsigned));
            default: return va_arg(args, unsigned);
            }
        };

        char16_t conversion = *p;
        switch (conversion) {
        case u'd':
        case u'i': {
            int64_t v = fetchSigned();
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            Integer(w, conv, magnitude, v < 0, 10, false, nullptr);
            break;
        }
        case u'u': Integer(w, conv, fetchUnsigned(), false, 10, false, nullptr); break;
        case u'o': {
            uint64_t v = fetchUnsigned();
            Integer(w, conv, v, false, 8, false, conv.alternate && v ? u"0" : nullptr);
            break;
        }
        case u'x':
        case u'X': {
            uint64_t v = fetchUnsigned();
            bool upper = conversion == u'X';
            Integer(w, conv, v, false, 16, upper, conv.alternate && v ? (upper ? u"0X" : u"0x") : nullptr);
            break;
        }
        case u'p': {
            Conversion pointer = conv;
            if (pointer.precision < 0) pointer.precision = 16;
            Integer(w, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true, nullptr);
            break;
        }
        case u'c':
        case u'C': {
            int v = va_arg(args, int);
            char16_t c = WantsWide(conv, conversion == u'C', strings) ? static_cast<char16_t>(v)
                                                                      : static_cast<unsigned char>(v);
            Padded(w, conv, 1, [&] { w.Put(c); });
            break;
        }
        case u's':
        case u'S': {
            if (WantsWide(conv, conversion == u'S', strings)) {
                const char16_t* text = va_arg(args, const char16_t*);
                if (text) Text(w, conv, text, SIZE_MAX);
                else Text(w, conv, u"(null)", 6);
            } else {
                const char* text = va_arg(args, const char*);
                Text(w, conv, text ? text : "(null)", SIZE_MAX);
            }
            break;
        }
        case u'Z': {
            if (conv.text == Conversion::Text::Wide) {
                const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
                if (s && s->Buffer) Text(w, conv, reinterpret_cast<const char16_t*>(s->Buffer), s->Length / 2);
                else Text(w, conv, u"(null)", 6);
            } else {
                const ANSI_STRING* s = va_arg(args, const ANSI_STRING*);
                if (s && s->Buffer) Text(w, conv, s->Buffer, s->Length);
                else Text(w, conv, "(null)", 6);
            }
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'g':
        case u'G':
        case u'a':
        case u'A': Floating(w, conv, static_cast<char>(conversion), va_arg(args, double)); break;
        case u'%': w.Put(u'%'); break;
        default:
            // Not understood: copied as written so that the fault is visible.
            for (const char16_t* q = start; q < p; ++q) w.Put(*q);
            if (*p) w.Put(*p);
            break;
        }
        if (*p) ++p;
    }
    return w.Count();
}

namespace {
class BoundedSink final : public Sink {
public:
    BoundedSink(char16_t* dest, size_t room) : dest_(dest), room_(room) {}
    void Put(char16_t c) override {
        if (written_ < room_) dest_[written_++] = c;
        else truncated_ = true;
    }
    size_t written_ = 0;
    bool truncated_ = false;

private:
    char16_t* dest_;
    size_t room_;
};

class StringSink final : public Sink {
public:
    void Put(char16_t c) override { text.push_back(c); }
    std::u16string text;
};
}  // namespace

BoundedResult FormatBounded(char16_t* dest, size_t cchDest, const char16_t* format, va_list args, Default strings) {
    BoundedSink sink(dest, cchDest - 1);
    Format(sink, format, args, strings);
    dest[sink.written_] = 0;
    return {sink.written_, sink.truncated_};
}

std::u16string FormatToString(const char16_t* format, va_list args, Default strings) {
    StringSink sink;
    Format(sink, format, args, strings);
    return std::move(sink.text);
}

}  // namespace zx::wfmt
