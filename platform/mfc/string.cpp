#include <afxwin.h>

#include <algorithm>

namespace {

const wchar_t kEmpty[] = {0};

wchar_t FoldAsciiCase(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

int CompareUnits(const wchar_t* a, const wchar_t* b, bool foldCase) {
    for (;; ++a, ++b) {
        const wchar_t x = foldCase ? FoldAsciiCase(*a) : *a;
        const wchar_t y = foldCase ? FoldAsciiCase(*b) : *b;
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// One conversion of Format: the text of a number or a string, padded.
void AppendPadded(CString& out, const wchar_t* text, size_t length, int width, bool left, wchar_t pad) {
    const int padding = width > static_cast<int>(length) ? width - static_cast<int>(length) : 0;
    if (!left) {
        // Zero padding goes between the sign and the digits.
        if (pad == L'0' && length > 0 && text[0] == L'-') {
            out += L'-';
            ++text;
            --length;
        }
        for (int i = 0; i < padding; ++i) out += pad;
    }
    for (size_t i = 0; i < length; ++i) out += text[i];
    if (left)
        for (int i = 0; i < padding; ++i) out += L' ';
}

size_t DigitsOf(unsigned long long value, unsigned base, bool upper, bool negative, wchar_t* digits) {
    wchar_t reversed[24];
    size_t count = 0;
    do {
        const unsigned digit = static_cast<unsigned>(value % base);
        reversed[count++] = static_cast<wchar_t>(digit < 10 ? L'0' + digit : (upper ? L'A' : L'a') + digit - 10);
        value /= base;
    } while (value != 0);
    size_t length = 0;
    if (negative) digits[length++] = L'-';
    while (count > 0) digits[length++] = reversed[--count];
    return length;
}

}  // namespace

size_t AfxWideLength(const wchar_t* text) {
    size_t length = 0;
    if (text)
        while (text[length] != 0) ++length;
    return length;
}

CString::CString() : chars_(1, 0) {}

CString::CString(CString&& other) noexcept : chars_(std::move(other.chars_)) { other.chars_.assign(1, 0); }

CString::CString(const wchar_t* text) { Assign(text ? text : kEmpty, AfxWideLength(text)); }

CString::CString(const wchar_t* text, int length) {
    Assign(text ? text : kEmpty, text && length > 0 ? static_cast<size_t>(length) : 0);
}

CString::CString(const char* text) {
    chars_.clear();
    if (text)
        for (const char* p = text; *p; ++p) chars_.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    chars_.push_back(0);
}

CString& CString::operator=(CString&& other) noexcept {
    if (this != &other) {
        chars_ = std::move(other.chars_);
        other.chars_.assign(1, 0);
    }
    return *this;
}

CString& CString::operator=(const wchar_t* text) {
    // The text may lie inside this string's own buffer.
    CString copy(text);
    chars_.swap(copy.chars_);
    return *this;
}

CString& CString::operator+=(const CString& other) {
    const CString copy(other);
    Append(copy.chars_.data(), static_cast<size_t>(copy.GetLength()));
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

void CString::Assign(const wchar_t* text, size_t length) {
    chars_.assign(text, text + length);
    chars_.push_back(0);
}

void CString::Append(const wchar_t* text, size_t length) {
    chars_.pop_back();
    chars_.insert(chars_.end(), text, text + length);
    chars_.push_back(0);
}

void CString::Empty() { chars_.assign(1, 0); }

CString CString::Left(int count) const {
    if (count < 0) count = 0;
    if (count > GetLength()) count = GetLength();
    return CString(chars_.data(), count);
}

int CString::Compare(const wchar_t* text) const { return CompareUnits(chars_.data(), text ? text : kEmpty, false); }

int CString::CompareNoCase(const wchar_t* text) const {
    return CompareUnits(chars_.data(), text ? text : kEmpty, true);
}

int CString::Replace(const wchar_t* from, const wchar_t* to) {
    const size_t fromLength = AfxWideLength(from);
    if (fromLength == 0) return 0;
    const size_t toLength = AfxWideLength(to);
    std::vector<wchar_t> result;
    int count = 0;
    const size_t length = static_cast<size_t>(GetLength());
    size_t i = 0;
    while (i < length) {
        if (i + fromLength <= length && std::equal(from, from + fromLength, chars_.begin() + i)) {
            result.insert(result.end(), to, to + toLength);
            i += fromLength;
            ++count;
        } else {
            result.push_back(chars_[i++]);
        }
    }
    result.push_back(0);
    chars_.swap(result);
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
            if (*p == L'-')
                left = true;
            else if (*p == L'0')
                pad = L'0';
            else
                break;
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
            size_t length = AfxWideLength(text);
            if (precision >= 0 && static_cast<size_t>(precision) < length) length = static_cast<size_t>(precision);
            AppendPadded(out, text, length, width, left, L' ');
            break;
        }
        case L'%':
            out += L'%';
            break;
        case 0:
            --p;  // a lone '%' at the end: the loop ends on the terminator
            break;
        default:
            // An unknown conversion stands as written.
            out += L'%';
            out += *p;
            break;
        }
    }
    chars_.swap(out.chars_);
}

wchar_t* CString::GetBuffer(int minLength) {
    const size_t needed = static_cast<size_t>(minLength > GetLength() ? minLength : GetLength()) + 1;
    if (chars_.size() < needed) chars_.resize(needed, 0);
    return chars_.data();
}

void CString::ReleaseBuffer(int newLength) {
    size_t length = 0;
    if (newLength < 0) {
        while (length + 1 < chars_.size() && chars_[length] != 0) ++length;
    } else {
        length = static_cast<size_t>(newLength) < chars_.size() ? static_cast<size_t>(newLength) : chars_.size() - 1;
    }
    chars_.resize(length);
    chars_.push_back(0);
}
