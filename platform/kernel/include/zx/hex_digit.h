// The value of one hexadecimal digit of UTF-16 text, as the platform's parsers
// read them (registry files, SDDL access masks, GUID strings): 0 to 15, or -1
// for a character that is not a hexadecimal digit.
#pragma once

namespace zx {

inline int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace zx
