// Windows Registry Editor Version 5.00 text: the reader (UTF-16LE or UTF-8)
// and the writer (UTF-16LE with a BOM and CRLF, as regedit writes it).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "registry_private.h"
#include "zx/hex_digit.h"

namespace zx::registry {

// A byte that cannot start a sequence, or a lead byte whose sequence is broken or cut short,
// becomes one U+FFFD. The scan then moves on by a single byte, so decoding picks up again at the
// next good lead byte and has no failure result. E2 41 gives U+FFFD and then "A", because the 41
// is looked at again.
std::u16string FromUtf8(const std::string& text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        // The high bits of the lead byte give the number of continuation bytes: 110 means one,
        // 1110 two and 11110 three. A stray continuation byte such as 0x80 fits none of them and
        // gets -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (extra < 0) {
            out += u'\uFFFD';
            i++;
            continue;
        }
        if (extra > 0) {
            // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two
            // or three continuation bytes. Each of those then adds six bits, so E2 82 AC goes 0x2,
            // 0x82, 0x20AC.
            c &= 0x3F >> extra;
            bool ok = true;
            for (int k = 1; k <= extra; k++) {
                if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                c = (c << 6) | (s[i + k] & 0x3F);
            }
            if (!ok) {
                out += u'\uFFFD';
                i++;
                continue;
            }
        }
        i += extra + 1;
        if (c >= 0x10000) {
            // Code points above 0xFFFF take a surrogate pair, ten bits in each half. For 0x1F600
            // the remainder is 0xF600, which gives 0xD83D and 0xDE00.
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        // The bound on i + 1 is tested before the next unit is read, so a high surrogate at the
        // very end drops into the replacement branch below.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

const char16_t kHeader[] = u"Windows Registry Editor Version 5.00";
const char16_t kMachineRoot[] = u"HKEY_LOCAL_MACHINE";
const char16_t kClassesRoot[] = u"HKEY_CLASSES_ROOT";

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) b++;
    while (e > b && IsSpace(s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Folds the case of ASCII letters alone and tests a prefix, not equality: text that is longer than
// the prefix still matches. A caller that needs the whole word must compare the sizes too, as
// KernelPathOf does.
bool StartsWithNoCase(const std::u16string& s, size_t pos, const char16_t* prefix) {
    for (size_t i = 0; prefix[i]; i++) {
        if (pos + i >= s.size()) return false;
        char16_t a = s[pos + i], b = prefix[i];
        if (a >= u'A' && a <= u'Z') a = char16_t(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = char16_t(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

// True when the line ends with a backslash that is not inside a quoted
// string: the line goes on on the next one.
bool Continues(const std::u16string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        if (quoted && line[i] == u'\\') {
            i++;
        } else if (line[i] == u'"') {
            quoted = !quoted;
        }
    }
    std::u16string t = Trim(line);
    return !quoted && !t.empty() && t.back() == u'\\';
}

// Applies the text line by line. The key opened by the last section is kept in key_, and the value
// lines after it write there. The first error ends the run, and what earlier lines changed in the
// registry stays changed.
class Parser {
public:
    explicit Parser(std::string* error) : error_(error) {}

    NTSTATUS Run(const std::u16string& text) {
        std::vector<std::u16string> lines;
        {
            size_t pos = 0;
            // The <= lets a text that ends in a newline yield one last empty line, and an empty
            // text yield one empty line. Line skips these, and the header test below can rely on
            // at least one line being there.
            while (pos <= text.size()) {
                size_t end = text.find(u'\n', pos);
                if (end == std::u16string::npos) end = text.size();
                std::u16string line = text.substr(pos, end - pos);
                if (!line.empty() && line.back() == u'\r') line.pop_back();
                lines.push_back(std::move(line));
                pos = end + 1;
            }
        }
        size_t i = 0;
        while (i < lines.size() && Trim(lines[i]).empty()) i++;
        // Blank lines may come before the header and blanks around it are dropped, but the header
        // itself must match exactly, case included.
        if (i == lines.size() || Trim(lines[i]) != kHeader) {
            line_ = i + 1;
            return Fail("the file does not start with \"Windows Registry Editor Version 5.00\"");
        }
        for (i++; i < lines.size(); i++) {
            // Set before continuation lines are joined, so an error in a wrapped value names the
            // line on which the value starts.
            line_ = i + 1;
            std::u16string logical = lines[i];
            // Each round drops the trailing backslash and adds the next line without its
            // indentation: "hex:01,\" and "  02" become "hex:01,02". The result is tested again,
            // so a value may span many lines. A backslash on the last line of the text has nothing
            // to join and stays.
            while (Continues(logical) && i + 1 < lines.size()) {
                logical = Trim(logical);
                logical.pop_back();
                logical += Trim(lines[++i]);
            }
            NTSTATUS status = Line(Trim(logical));
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }

private:
    NTSTATUS Fail(const std::string& what) {
        if (error_) *error_ = "line " + std::to_string(line_) + ": " + what;
        return STATUS_INVALID_PARAMETER;
    }

    // "HKEY_LOCAL_MACHINE\A\B" -> "\Registry\Machine\A\B".
    bool KernelPathOf(const std::u16string& regPath, std::u16string* kernelPath) {
        size_t slash = regPath.find(u'\\');
        std::u16string root = regPath.substr(0, slash);
        std::u16string rest = slash == std::u16string::npos ? u"" : regPath.substr(slash);
        // The size test refuses longer names that merely begin with the root. The -1 leaves out
        // the terminating NUL that std::size counts. Since rest keeps its leading backslash,
        // HKEY_CLASSES_ROOT\.txt becomes \Registry\Machine\SOFTWARE\Classes\.txt.
        if (StartsWithNoCase(root, 0, kMachineRoot) && root.size() == std::size(kMachineRoot) - 1)
            *kernelPath = u"\\Registry\\Machine" + rest;
        else if (StartsWithNoCase(root, 0, kClassesRoot) && root.size() == std::size(kClassesRoot) - 1)
            *kernelPath = u"\\Registry\\Machine\\SOFTWARE\\Classes" + rest;
        else
            return false;
        return true;
    }

    NTSTATUS Section(const std::u16string& line) {
        // Takes the last bracket, because a key name may contain one itself: the section
        // [HKEY_LOCAL_MACHINE\a]b] names the key a]b.
        size_t close = line.rfind(u']');
        if (close == std::u16string::npos) return Fail("a key section without its closing bracket");
        std::u16string inner = line.substr(1, close - 1);
        bool remove = !inner.empty() && inner[0] == u'-';
        if (remove) inner.erase(0, 1);
        std::u16string path;
        if (!KernelPathOf(inner, &path)) return Fail("unknown root key in [" + ToUtf8(inner) + "]");
        // Lets go of the previous key before anything else. After a delete section key_ stays
        // empty, so a value line that follows is refused instead of landing in the key of an
        // earlier section.
        key_ = Key();
        if (remove) {
            NTSTATUS status = DeleteTree(path);
            // Deleting a tree that does not exist already has the wanted result, so it counts as
            // success.
            if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
            return NT_SUCCESS(status) ? status : Fail("cannot delete [" + ToUtf8(inner) + "]");
        }
        NTSTATUS status = detail::OpenUnfaulted(path, true, &key_);
        return NT_SUCCESS(status) ? status : Fail("cannot create [" + ToUtf8(inner) + "]");
    }

    // A quoted string starting at pos (at the opening quote); pos ends after
    // the closing quote.
    bool Quoted(const std::u16string& line, size_t* pos, std::u16string* out) {
        // A backslash may stand before another backslash or a quote and nothing else, which
        // mirrors what Escaped writes. On failure pos is left where it was, and out may hold part
        // of the text.
        out->clear();
        for (size_t i = *pos + 1; i < line.size(); i++) {
            char16_t c = line[i];
            if (c == u'"') {
                *pos = i + 1;
                return true;
            }
            if (c == u'\\') {
                if (i + 1 >= line.size() || (line[i + 1] != u'\\' && line[i + 1] != u'"')) return false;
                c = line[++i];
            }
            *out += c;
        }
        return false;
    }

    // Reads pairs of digits with a comma between them and blanks allowed around each pair. Empty
    // text succeeds with no bytes, which is how a value with empty data is written. A comma after
    // the last pair is accepted as well, so "01," gives the one byte 0x01.
    bool HexBytes(const std::u16string& s, std::vector<uint8_t>* out) {
        size_t i = 0;
        auto skip = [&] {
            while (i < s.size() && IsSpace(s[i])) i++;
        };
        skip();
        while (i < s.size()) {
            if (i + 1 >= s.size() || HexDigit(s[i]) < 0 || HexDigit(s[i + 1]) < 0) return false;
            out->push_back(uint8_t(HexDigit(s[i]) * 16 + HexDigit(s[i + 1])));
            i += 2;
            skip();
            if (i < s.size()) {
                if (s[i] != u',') return false;
                i++;
                skip();
            }
        }
        return true;
    }

    NTSTATUS ValueLine(const std::u16string& line) {
        if (!key_) return Fail("a value outside a key section");
        std::u16string name;
        size_t pos = 0;
        // An @ stands for the unnamed value of the key, so name stays empty and reading goes on
        // just after it.
        if (line[0] == u'@') {
            pos = 1;
        } else if (!Quoted(line, &pos, &name)) {
            return Fail("a value name without its closing quote or with an unknown escape");
        }
        while (pos < line.size() && IsSpace(line[pos])) pos++;
        if (pos >= line.size() || line[pos] != u'=') return Fail("'=' expected after the value name");
        std::u16string data = Trim(line.substr(pos + 1));
        if (data == u"-") {
            DeleteValue(key_, name);  // a value that is not there is already deleted
            return STATUS_SUCCESS;
        }
        if (!data.empty() && data[0] == u'"') {
            size_t end = 0;
            std::u16string text;
            // Only blanks may follow the closing quote, so "a" b is refused and not cut to a.
            if (!Quoted(data, &end, &text) || !Trim(data.substr(end)).empty())
                return Fail("a string value without its closing quote or with an unknown escape");
            return SetString(key_, name, text);
        }
        if (StartsWithNoCase(data, 0, u"dword:")) {
            std::u16string digits = data.substr(6);
            // Eight hexadecimal digits fill 32 bits, so the limit keeps the sum below from
            // overflowing. Fewer digits are fine: dword:10 is 16.
            if (digits.empty() || digits.size() > 8) return Fail("dword: takes 1 to 8 hexadecimal digits");
            ULONG v = 0;
            for (char16_t c : digits) {
                if (HexDigit(c) < 0) return Fail("dword: takes 1 to 8 hexadecimal digits");
                v = v * 16 + ULONG(HexDigit(c));
            }
            return SetDword(key_, name, v);
        }
        if (StartsWithNoCase(data, 0, u"hex")) {
            // A plain hex: is REG_BINARY. A number in parentheses replaces that type and is itself
            // hexadecimal, so hex(7): stores type 7 and hex(10): type 16.
            ULONG type = REG_BINARY;
            size_t i = 3;
            if (i < data.size() && data[i] == u'(') {
                size_t close = data.find(u')', i);
                // Refuses a missing closing parenthesis, the empty hex() and more than eight
                // digits, which would not fit the 32-bit type.
                if (close == std::u16string::npos || close == i + 1 || close - i - 1 > 8)
                    return Fail("hex(type) needs a hexadecimal type");
                type = 0;
                for (size_t k = i + 1; k < close; k++) {
                    if (HexDigit(data[k]) < 0) return Fail("hex(type) needs a hexadecimal type");
                    type = type * 16 + ULONG(HexDigit(data[k]));
                }
                i = close + 1;
            }
            if (i >= data.size() || data[i] != u':') return Fail("':' expected after hex");
            std::vector<uint8_t> bytes;
            if (!HexBytes(data.substr(i + 1), &bytes)) return Fail("hex data must be comma-separated byte pairs");
            return SetValue(key_, name, type, bytes.data(), bytes.size());
        }
        return Fail("unknown value data \"" + ToUtf8(data) + "\"");
    }

    // The first character decides the kind of line, which works because Run has already trimmed
    // it. Blank lines and comments succeed without touching key_.
    NTSTATUS Line(const std::u16string& line) {
        if (line.empty() || line[0] == u';') return STATUS_SUCCESS;
        if (line[0] == u'[') return Section(line);
        if (line[0] == u'"' || line[0] == u'@') return ValueLine(line);
        return Fail("neither a key section nor a value: \"" + ToUtf8(line) + "\"");
    }

    std::string* error_;
    size_t line_ = 0;
    Key key_;
};

// The inverse of the unescaping in Quoted. Value names and string data both go through it, so a
// path such as C:\a is written as C:\\a.
std::u16string Escaped(const std::u16string& s) {
    std::u16string out;
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"') out += u'\\';
        out += c;
    }
    return out;
}

std::u16string Ascii(const char* s) { return std::u16string(s, s + strlen(s)); }

// A REG_SZ written as "text" reads back with the same bytes only when it is
// whole UTF-16 units ending in the one NUL, with no other NUL and no line
// break.
bool QuotedFormKeepsBytes(const Value& v) {
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2) return false;
    size_t units = v.data.size() / 2;
    for (size_t i = 0; i < units; i++) {
        char16_t c = char16_t(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        if (c == 0) return i + 1 == units;
        if (c == u'\r' || c == u'\n') return false;
    }
    return false;
}

// Tries the readable forms first and falls back to hex when they would lose something. A REG_DWORD
// that is not four bytes long therefore goes out as hex(4): with its bytes as they are, and so
// does a string with a line break under its own type number.
void WriteValue(const Value& v, std::u16string* out) {
    std::u16string line = v.name.empty() ? u"@=" : u"\"" + Escaped(v.name) + u"\"=";
    if (QuotedFormKeepsBytes(v)) {
        std::u16string text;
        // The bound i + 2 stops before the last two bytes, the closing NUL, which the quoted form
        // leaves out.
        for (size_t i = 0; i + 2 < v.data.size(); i += 2) text += char16_t(v.data[i] | (v.data[i + 1] << 8));
        *out += line + u"\"" + Escaped(text) + u"\"\r\n";
        return;
    }
    char buf[32];
    if (v.type == REG_DWORD && v.data.size() == 4) {
        ULONG d;
        memcpy(&d, v.data.data(), 4);
        snprintf(buf, sizeof(buf), "dword:%08x", d);
        *out += line + Ascii(buf) + u"\r\n";
        return;
    }
    if (v.type == REG_BINARY) {
        line += u"hex:";
    } else {
        snprintf(buf, sizeof(buf), "hex(%x):", v.type);
        line += Ascii(buf);
    }
    // Long data wraps as regedit wraps it: lines of about 80 columns ending
    // in ",\", continued with two spaces.
    for (size_t i = 0; i < v.data.size(); i++) {
        // The comma and the wrap come before a byte and not after it. No pair of digits is split,
        // and the last line of the value ends without a backslash that would pull in the next
        // line.
        if (i > 0) {
            line += u',';
            if (line.size() > 76) {
                *out += line + u"\\\r\n";
                line = u"  ";
            }
        }
        snprintf(buf, sizeof(buf), "%02x", v.data[i]);
        line += Ascii(buf);
    }
    *out += line + u"\r\n";
}

// Writes the key's own section with its values, then calls itself for each subkey. A volatile key
// returns at once and takes its whole subtree with it. A subkey that cannot be opened is left out
// without an error.
void WriteKey(const Key& key, const std::u16string& regPath, std::u16string* out) {
    if (detail::IsVolatile(key)) return;
    *out += u"[" + regPath + u"]\r\n";
    Value v;
    for (ULONG i = 0; NT_SUCCESS(EnumerateValue(key, i, &v)); i++) WriteValue(v, out);
    *out += u"\r\n";
    std::u16string name;
    // The index runs until the enumeration reports a failure, so the end of the list and an error
    // look the same here.
    for (ULONG i = 0; NT_SUCCESS(EnumerateSubKey(key, i, &name)); i++) {
        Key child;
        if (NT_SUCCESS(detail::OpenUnfaulted(key.Path() + u"\\" + name, false, &child)))
            WriteKey(child, regPath + u"\\" + name, out);
    }
}

}  // namespace

// The first bytes choose the decoding: FF FE is UTF-16LE, EF BB BF is UTF-8 with its mark removed,
// and anything else is read as UTF-8. The mark must not reach the parser, whose header test would
// fail on it.
NTSTATUS LoadText(const std::string& bytes, std::string* error) {
    std::u16string text;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        if (bytes.size() % 2) {
            if (error) *error = "a UTF-16 file with an odd number of bytes";
            return STATUS_INVALID_PARAMETER;
        }
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
    } else if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xEF && uint8_t(bytes[1]) == 0xBB &&
               uint8_t(bytes[2]) == 0xBF) {
        text = FromUtf8(bytes.substr(3));
    } else {
        text = FromUtf8(bytes);
    }
    return Parser(error).Run(text);
}

NTSTATUS LoadFile(const std::string& file, std::string* error) {
    // Binary mode, so that LoadText gets the bytes unchanged. Newline translation would damage
    // UTF-16 text.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + file;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return LoadText(bytes, error);
}

// Walks down from the machine root, so class keys appear under SOFTWARE\Classes and not under a
// root of their own. If the root cannot be opened, the result is the header alone, which LoadText
// still accepts.
std::u16string SaveText() {
    std::u16string out = kHeader;
    out += u"\r\n\r\n";
    Key machine;
    if (NT_SUCCESS(detail::OpenUnfaulted(u"\\Registry\\Machine", false, &machine)))
        WriteKey(machine, kMachineRoot, &out);
    return out;
}

NTSTATUS SaveFile(const std::string& file) {
    std::u16string text = SaveText();
    std::string bytes = "\xFF\xFE";
    // Low byte first, to agree with the FF FE mark in front.
    for (char16_t c : text) {
        bytes += char(c & 0xFF);
        bytes += char(c >> 8);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return STATUS_OBJECT_PATH_NOT_FOUND;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return out ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace zx::registry
