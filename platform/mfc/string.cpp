/*
 * Implements an owning wide string on a single heap buffer, with the small routines it uses to
 * compare text, convert numbers and pad. Reserve allocates the buffer, Assign and Append fill it,
 * and Swap exchanges whole states. Assignment from text, Replace and FormatV build their result in
 * a separate string and swap it in, so their input may lie in the string being changed. Outside a
 * GetBuffer and ReleaseBuffer pair, an existing buffer holds length_ units followed by a zero,
 * with length_ at most capacity_.
 */
#include <afxwin.h>

namespace {

const wchar_t kEmpty[] = {0};

wchar_t FoldAsciiCase(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

// A string that is a prefix of the other is the smaller: for "ab" and "abc" the zero meets c and
// gives -1. With folding, A (65) counts as 97, so "_" (95) sorts before "A"; without it "A" comes
// first.
int CompareUnits(const wchar_t* a, const wchar_t* b, bool foldCase) {
    for (;; ++a, ++b) {
        const wchar_t x = foldCase ? FoldAsciiCase(*a) : *a;
        const wchar_t y = foldCase ? FoldAsciiCase(*b) : *b;
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

bool SameUnits(const wchar_t* a, const wchar_t* b, int length) {
    for (int i = 0; i < length; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// One conversion of Format: the text of a number or a string, padded.
void AppendPadded(CString& out, const wchar_t* text, int length, int width, bool left, wchar_t pad) {
    // Counted before the sign is split off, so the width covers it: -42 with width 5 and zero
    // padding has length 3 and padding 2, giving -0042. Text longer than the width is written
    // whole.
    const int padding = width > length ? width - length : 0;
    if (!left) {
        // Zero padding goes between the sign and the digits.
        if (pad == L'0' && length > 0 && text[0] == L'-') {
            out += L'-';
            ++text;
            --length;
        }
        for (int i = 0; i < padding; ++i) out += pad;
    }
    for (int i = 0; i < length; ++i) out += text[i];
    if (left)
        for (int i = 0; i < padding; ++i) out += L' ';
}

// Produces the digits from the lowest up, then reverses them; the do loop makes 0 come out as one
// digit. No terminator is written, so the caller must use the returned length. A buffer of 24
// units holds the 20 decimal digits of the largest 64-bit value and a sign.
int DigitsOf(unsigned long long value, unsigned base, bool upper, bool negative, wchar_t* digits) {
    wchar_t reversed[24];
    int count = 0;
    do {
        const unsigned digit = static_cast<unsigned>(value % base);
        reversed[count++] = static_cast<wchar_t>(digit < 10 ? L'0' + digit : (upper ? L'A' : L'a') + digit - 10);
        value /= base;
    } while (value != 0);
    int length = 0;
    if (negative) digits[length++] = L'-';
    while (count > 0) digits[length++] = reversed[--count];
    return length;
}

}  // namespace

int AfxWideLength(const wchar_t* text) {
    int length = 0;
    if (text)
        while (text[length] != 0) ++length;
    return length;
}

CString::CString() = default;

CString::CString(const CString& other) { Assign(other.GetString(), other.length_); }

// The members start out null and zero, so the swap leaves the source a valid empty string.
CString::CString(CString&& other) noexcept { Swap(other); }

CString::CString(const wchar_t* text) { Assign(text ? text : kEmpty, AfxWideLength(text)); }

CString::CString(const wchar_t* text, int length) { Assign(text ? text : kEmpty, text && length > 0 ? length : 0); }

CString::CString(const char* text) {
    int length = 0;
    if (text)
        while (text[length] != 0) ++length;
    Reserve(length);
    // Without the unsigned char step, a byte such as 0xE9 would be sign-extended to 0xFFE9 where
    // char is signed, instead of becoming 0x00E9.
    for (int i = 0; i < length; ++i) data_[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    length_ = length;
    if (data_) data_[length_] = 0;
}

CString::~CString() { delete[] data_; }

CString& CString::operator=(const CString& other) {
    if (this != &other) {
        CString copy(other);
        Swap(copy);
    }
    return *this;
}

CString& CString::operator=(CString&& other) noexcept {
    if (this != &other) {
        CString taken(static_cast<CString&&>(other));
        Swap(taken);
    }
    return *this;
}

CString& CString::operator=(const wchar_t* text) {
    // The text may lie inside this string's own buffer.
    CString copy(text);
    Swap(copy);
    return *this;
}

CString& CString::operator+=(const CString& other) {
    // Appending a string to itself could otherwise read a buffer that Reserve has just freed.
    const CString copy(other);
    Append(copy.GetString(), copy.length_);
    return *this;
}

CString& CString::operator+=(const wchar_t* text) { return *this += CString(text); }

CString& CString::operator+=(wchar_t c) {
    Append(&c, 1);
    return *this;
}

CString operator+(const CString& a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

const wchar_t* CString::GetString() const { return data_ ? data_ : kEmpty; }

void CString::Swap(CString& other) {
    wchar_t* data = data_;
    const int length = length_;
    const int capacity = capacity_;
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = data;
    other.length_ = length;
    other.capacity_ = capacity;
}

// Doubles from 15 until the request fits: asking a new string for 40 goes 15, 30, 60 and allocates
// 61 units with the terminator. A string without a buffer gets one even for capacity 0, so callers
// can write the terminator unconditionally. Growth invalidates pointers got earlier from GetString
// or GetBuffer.
void CString::Reserve(int capacity) {
    if (capacity <= capacity_ && data_) return;
    int grown = capacity_ > 0 ? capacity_ : 15;
    while (grown < capacity) grown *= 2;
    wchar_t* data = new wchar_t[grown + 1];
    for (int i = 0; i < length_; ++i) data[i] = data_[i];
    data[length_] = 0;
    delete[] data_;
    data_ = data;
    capacity_ = grown;
}

void CString::Assign(const wchar_t* text, int length) {
    length_ = 0;
    Reserve(length);
    for (int i = 0; i < length; ++i) data_[i] = text[i];
    length_ = length;
    data_[length_] = 0;
}

void CString::Append(const wchar_t* text, int length) {
    Reserve(length_ + length);
    for (int i = 0; i < length; ++i) data_[length_ + i] = text[i];
    length_ += length;
    data_[length_] = 0;
}

void CString::Empty() {
    length_ = 0;
    if (data_) data_[0] = 0;
}

CString CString::Left(int count) const {
    if (count < 0) count = 0;
    if (count > length_) count = length_;
    return CString(GetString(), count);
}

int CString::Compare(const wchar_t* text) const { return CompareUnits(GetString(), text ? text : kEmpty, false); }

int CString::CompareNoCase(const wchar_t* text) const { return CompareUnits(GetString(), text ? text : kEmpty, true); }

int CString::Replace(const wchar_t* from, const wchar_t* to) {
    const int fromLength = AfxWideLength(from);
    // An empty pattern would match at every position without moving i forward.
    if (fromLength == 0) return 0;
    const CString replacement(to);
    CString result;
    int count = 0;
    int i = 0;
    // Inserted text goes to result and is not scanned again: replacing a by aa in aba gives aabaa
    // and the count 2.
    while (i < length_) {
        if (i + fromLength <= length_ && SameUnits(data_ + i, from, fromLength)) {
            result += replacement;
            i += fromLength;
            ++count;
        } else {
            result += data_[i++];
        }
    }
    if (count > 0) Swap(result);
    return count;
}

void CString::Format(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    FormatV(format, arguments);
    va_end(arguments);
}

void CString::FormatV(const wchar_t* format, va_list arguments) {
    CString out;
    for (const wchar_t* p = format ? format : kEmpty; *p; ++p) {
        if (*p != L'%') {
            out += *p;
            continue;
        }
        ++p;
        bool left = false;
        wchar_t pad = L' ';
        for (;; ++p) {
            if (*p == L'-') left = true;
            else if (*p == L'0') pad = L'0';
            else break;
        }
        int width = 0;
        if (*p == L'*') {
            width = va_arg(arguments, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            ++p;
        } else {
            while (*p >= L'0' && *p <= L'9') width = width * 10 + (*p++ - L'0');
        }
        int precision = -1;
        if (*p == L'.') {
            ++p;
            precision = 0;
            while (*p >= L'0' && *p <= L'9') precision = precision * 10 + (*p++ - L'0');
        }
        if (left) pad = L' ';
        wchar_t digits[24];
        switch (*p) {
        case L'd':
        case L'i': {
            // Widened first because the magnitude of the lowest int, 2147483648, does not fit an
            // int.
            const long long value = va_arg(arguments, int);
            const unsigned long long magnitude =
                value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            AppendPadded(out, digits, DigitsOf(magnitude, 10, false, value < 0, digits), width, left, pad);
            break;
        }
        case L'u':
        case L'x':
        case L'X': {
            const unsigned value = va_arg(arguments, unsigned);
            const unsigned base = *p == L'u' ? 10 : 16;
            AppendPadded(out, digits, DigitsOf(value, base, *p == L'X', false, digits), width, left, pad);
            break;
        }
        case L'c': {
            const wchar_t c = static_cast<wchar_t>(va_arg(arguments, int));
            AppendPadded(out, &c, 1, width, left, L' ');
            break;
        }
        case L's': {
            const wchar_t* text = va_arg(arguments, const wchar_t*);
            if (!text) text = L"(null)";
            // The whole text is measured before the precision cuts it, so it must be
            // zero-terminated even for %.3s.
            int length = AfxWideLength(text);
            if (precision >= 0 && precision < length) length = precision;
            AppendPadded(out, text, length, width, left, L' ');
            break;
        }
        case L'%': out += L'%'; break;
        case 0:
            --p;  // a lone '%' at the end: the loop ends on the terminator
            break;
        default:
            // An unknown conversion stands as written.
            out += L'%';
            // Only the percent sign and this character are written, and no argument is taken for
            // the conversion: %5q gives %q.
            out += *p;
            break;
        }
    }
    Swap(out);
}

// The pointer holds until the buffer next grows or is replaced. After writing through it, call
// ReleaseBuffer, since length_ is not updated until then.
wchar_t* CString::GetBuffer(int minLength) {
    Reserve(minLength > length_ ? minLength : length_);
    return data_;
}

void CString::ReleaseBuffer(int newLength) {
    if (!data_) return;
    int length = 0;
    // Both branches stop at capacity_, the index of the extra unit Reserve allocated for the
    // terminator.
    if (newLength < 0) {
        while (length < capacity_ && data_[length] != 0) ++length;
    } else {
        length = newLength < capacity_ ? newLength : capacity_;
    }
    length_ = length;
    data_[length_] = 0;
}
