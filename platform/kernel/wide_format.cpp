// The UTF-16 formatting core shared by the kernel's and the user-mode layer's
// bounded formatters.
#include "zx/wide_format.h"

#include <wdm.h>

#include <cstdint>
#include <cstdio>

namespace zx::wfmt {
namespace {

struct Spec {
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

// Pads a piece of text of `length` units to the spec's width, writing it with
// `emit`.
template <typename Emit>
void Padded(Writer& w, const Spec& spec, size_t length, Emit emit) {
    int pad = spec.width > static_cast<int>(length) ? spec.width - static_cast<int>(length) : 0;
    if (!spec.left) w.Repeat(u' ', pad);
    emit();
    if (spec.left) w.Repeat(u' ', pad);
}

void Integer(Writer& w, const Spec& spec, uint64_t magnitude, bool negative, unsigned base, bool upper,
             const char16_t* prefix) {
    char16_t digits[64];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude != 0) {
        digits[n++] = static_cast<char16_t>(set[magnitude % base]);
        magnitude /= base;
    }
    int precision = spec.precision < 0 ? 1 : spec.precision;
    int zeros = precision > n ? precision - n : 0;
    char16_t sign = negative ? u'-' : spec.plus ? u'+' : spec.space ? u' ' : 0;
    int prefixLength = 0;
    while (prefix && prefix[prefixLength]) ++prefixLength;
    int body = (sign ? 1 : 0) + prefixLength + zeros + n;
    int pad = spec.width > body ? spec.width - body : 0;
    bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zeroPad) w.Repeat(u' ', pad);
    if (sign) w.Put(sign);
    for (int i = 0; i < prefixLength; ++i) w.Put(prefix[i]);
    if (zeroPad) w.Repeat(u'0', pad);
    w.Repeat(u'0', zeros);
    while (n > 0) w.Put(digits[--n]);
    if (spec.left) w.Repeat(u' ', pad);
}

void WideText(Writer& w, const Spec& spec, const char16_t* text, size_t available) {
    size_t length = 0;
    size_t limit = spec.precision < 0 ? available : static_cast<size_t>(spec.precision);
    if (limit > available) limit = available;
    while (length < limit && text[length]) ++length;
    Padded(w, spec, length, [&] {
        for (size_t i = 0; i < length; ++i) w.Put(text[i]);
    });
}

void NarrowText(Writer& w, const Spec& spec, const char* text, size_t available) {
    size_t length = 0;
    size_t limit = spec.precision < 0 ? available : static_cast<size_t>(spec.precision);
    if (limit > available) limit = available;
    while (length < limit && text[length]) ++length;
    Padded(w, spec, length, [&] {
        for (size_t i = 0; i < length; ++i) w.Put(static_cast<unsigned char>(text[i]));
    });
}

bool WantsWide(const Spec& spec, bool upperCaseConversion, Default strings) {
    if (spec.text == Spec::Text::Wide) return true;
    if (spec.text == Spec::Text::Narrow) return false;
    bool wideByDefault = strings == Default::Wide;
    return upperCaseConversion ? !wideByDefault : wideByDefault;
}

void Floating(Writer& w, const Spec& spec, char conversion, double value) {
    char format[32];
    int f = 0;
    format[f++] = '%';
    if (spec.left) format[f++] = '-';
    if (spec.plus) format[f++] = '+';
    if (spec.space) format[f++] = ' ';
    if (spec.alternate) format[f++] = '#';
    if (spec.zero) format[f++] = '0';
    format[f++] = '*';
    format[f++] = '.';
    format[f++] = '*';
    format[f++] = conversion;
    format[f] = 0;
    char text[512];
    int n = snprintf(text, sizeof(text), format, spec.width, spec.precision < 0 ? 6 : spec.precision, value);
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
        Spec spec;
        for (;; ++p) {
            if (*p == u'-') spec.left = true;
            else if (*p == u'+') spec.plus = true;
            else if (*p == u' ') spec.space = true;
            else if (*p == u'#') spec.alternate = true;
            else if (*p == u'0') spec.zero = true;
            else break;
        }
        if (*p == u'*') {
            spec.width = va_arg(args, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') spec.width = spec.width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            spec.precision = 0;
            if (*p == u'*') {
                spec.precision = va_arg(args, int);
                if (spec.precision < 0) spec.precision = -1;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') spec.precision = spec.precision * 10 + (*p++ - u'0');
            }
        }
        // Size and width prefixes.
        if (p[0] == u'h' && p[1] == u'h') {
            spec.size = Spec::Size::Char;
            p += 2;
        } else if (*p == u'h') {
            spec.size = Spec::Size::Short;
            spec.text = Spec::Text::Narrow;
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            spec.size = Spec::Size::Long64;
            p += 2;
        } else if (*p == u'l') {
            spec.size = Spec::Size::Long32;
            spec.text = Spec::Text::Wide;
            ++p;
        } else if (*p == u'w') {
            spec.text = Spec::Text::Wide;
            ++p;
        } else if (*p == u'L') {
            spec.size = Spec::Size::Long64;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            spec.size = Spec::Size::Long64;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            spec.size = Spec::Size::Long32;
            p += 3;
        } else if (*p == u'I' || *p == u'z' || *p == u't' || *p == u'j') {
            spec.size = Spec::Size::Pointer;
            ++p;
        }

        auto fetchSigned = [&]() -> int64_t {
            switch (spec.size) {
            case Spec::Size::Long64:
            case Spec::Size::Pointer: return va_arg(args, long long);
            case Spec::Size::Short: return static_cast<short>(va_arg(args, int));
            case Spec::Size::Char: return static_cast<signed char>(va_arg(args, int));
            default: return va_arg(args, int);
            }
        };
        auto fetchUnsigned = [&]() -> uint64_t {
            switch (spec.size) {
            case Spec::Size::Long64:
            case Spec::Size::Pointer: return va_arg(args, unsigned long long);
            case Spec::Size::Short: return static_cast<unsigned short>(va_arg(args, unsigned));
            case Spec::Size::Char: return static_cast<unsigned char>(va_arg(args, unsigned));
            default: return va_arg(args, unsigned);
            }
        };

        char16_t conversion = *p;
        switch (conversion) {
        case u'd':
        case u'i': {
            int64_t v = fetchSigned();
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            Integer(w, spec, magnitude, v < 0, 10, false, nullptr);
            break;
        }
        case u'u': Integer(w, spec, fetchUnsigned(), false, 10, false, nullptr); break;
        case u'o': {
            uint64_t v = fetchUnsigned();
            Integer(w, spec, v, false, 8, false, spec.alternate && v ? u"0" : nullptr);
            break;
        }
        case u'x':
        case u'X': {
            uint64_t v = fetchUnsigned();
            bool upper = conversion == u'X';
            Integer(w, spec, v, false, 16, upper, spec.alternate && v ? (upper ? u"0X" : u"0x") : nullptr);
            break;
        }
        case u'p': {
            Spec pointer = spec;
            if (pointer.precision < 0) pointer.precision = 16;
            Integer(w, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true, nullptr);
            break;
        }
        case u'c':
        case u'C': {
            int v = va_arg(args, int);
            char16_t c = WantsWide(spec, conversion == u'C', strings) ? static_cast<char16_t>(v)
                                                                      : static_cast<unsigned char>(v);
            Padded(w, spec, 1, [&] { w.Put(c); });
            break;
        }
        case u's':
        case u'S': {
            if (WantsWide(spec, conversion == u'S', strings)) {
                const char16_t* text = va_arg(args, const char16_t*);
                if (text) WideText(w, spec, text, SIZE_MAX);
                else WideText(w, spec, u"(null)", 6);
            } else {
                const char* text = va_arg(args, const char*);
                NarrowText(w, spec, text ? text : "(null)", SIZE_MAX);
            }
            break;
        }
        case u'Z': {
            if (spec.text == Spec::Text::Wide) {
                const UNICODE_STRING* s = va_arg(args, const UNICODE_STRING*);
                if (s && s->Buffer) WideText(w, spec, reinterpret_cast<const char16_t*>(s->Buffer), s->Length / 2);
                else WideText(w, spec, u"(null)", 6);
            } else {
                const ANSI_STRING* s = va_arg(args, const ANSI_STRING*);
                if (s && s->Buffer) NarrowText(w, spec, s->Buffer, s->Length);
                else NarrowText(w, spec, "(null)", 6);
            }
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'g':
        case u'G':
        case u'a':
        case u'A': Floating(w, spec, static_cast<char>(conversion), va_arg(args, double)); break;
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
