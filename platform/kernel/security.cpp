// Tokens, device security descriptors in the SDDL subset for device objects,
// and the access check of an open (see zx/security.h).
#include "zx/security.h"
#include "zx/hex_digit.h"

namespace zx::se {
namespace {

// SIDs are kept as text and compared as text in Holds, so tokens and descriptors have to spell
// them alike. Both take them from these constants.
const char kSystem[] = "S-1-5-18";
const char kLocalService[] = "S-1-5-19";
const char kNetworkService[] = "S-1-5-20";
const char kAdministrators[] = "S-1-5-32-544";
const char kUsers[] = "S-1-5-32-545";
const char kGuests[] = "S-1-5-32-546";
const char kAuthenticatedUsers[] = "S-1-5-11";
const char kAnonymous[] = "S-1-5-7";
const char kInteractive[] = "S-1-5-4";
const char kRestrictedCode[] = "S-1-5-12";
const char kEveryone[] = "S-1-1-0";

// Two letters and the NUL of the literal fill the array. The table below is searched in order by
// ParseSid.
struct Code {
    char16_t text[3];
    const char* sid;
};

// The SIDs the device subset names by their two letters.
const Code kSidCodes[] = {
    {u"SY", kSystem},      {u"LS", kLocalService},   {u"NS", kNetworkService},     {u"BA", kAdministrators},
    {u"BU", kUsers},       {u"BG", kGuests},         {u"AU", kAuthenticatedUsers}, {u"AN", kAnonymous},
    {u"IU", kInteractive}, {u"RC", kRestrictedCode}, {u"WD", kEveryone},
};

struct Right {
    char16_t text[3];
    ACCESS_MASK mask;
};

// Some codes also occur among the SIDs with another meaning: here RC is READ_CONTROL and WD is
// WRITE_DAC, there they are restricted code and everyone. The field an entry puts them in decides
// which table is used.
const Right kRightCodes[] = {
    {u"GA", GENERIC_ALL},  {u"GR", GENERIC_READ}, {u"GW", GENERIC_WRITE}, {u"GX", GENERIC_EXECUTE},
    {u"RC", READ_CONTROL}, {u"SD", DELETE},       {u"WD", WRITE_DAC},     {u"WO", WRITE_OWNER},
};

// What each policy takes from a token below the label's level. Rights that
// reading needs as well (READ_CONTROL, SYNCHRONIZE, FILE_READ_ATTRIBUTES)
// stay with no-write-up and no-execute-up, so a low-integrity program still
// reads what it may read; no-read-up leaves only SYNCHRONIZE.
constexpr ACCESS_MASK kWriteUpRights =
    (FILE_GENERIC_WRITE & ~(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)) | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr ACCESS_MASK kReadUpRights = FILE_GENERIC_READ & ~SYNCHRONIZE;
constexpr ACCESS_MASK kExecuteUpRights = FILE_GENERIC_EXECUTE & ~(FILE_GENERIC_READ | SYNCHRONIZE);

// Needs two whole units from at on, so a field that is too short is a mismatch and is not read
// past its end. Case matters: "ga" is not "GA".
bool SameCode(const std::u16string& text, size_t at, const char16_t* code) {
    return text.size() >= at + 2 && text[at] == code[0] && text[at + 1] == code[1];
}

bool ParseHex(const std::u16string& field, ACCESS_MASK* mask) {
    // The length includes the 0x, so this allows one to eight digits, as many as a 32-bit mask
    // holds. 0x1F is read as 1, then 0x1F.
    if (field.size() < 3 || field.size() > 10) return false;
    ACCESS_MASK value = 0;
    for (size_t i = 2; i < field.size(); i++) {
        const int digit = zx::HexDigit(field[i]);
        if (digit < 0) return false;
        value = (value << 4) | ACCESS_MASK(digit);
    }
    *mask = value;
    return true;
}

// A run of two-letter codes of the table, each adding its bits.
template <size_t N>
bool ParseCodes(const std::u16string& field, const Right (&codes)[N], ACCESS_MASK* mask) {
    // An odd length cannot be whole codes, and an empty field would grant nothing, so both are
    // refused. "GRGW" is read at 0 and 2 and gives GENERIC_READ | GENERIC_WRITE. One unknown code
    // fails the field, and mask is then left alone.
    if (field.empty() || field.size() % 2 != 0) return false;
    ACCESS_MASK value = 0;
    for (size_t at = 0; at < field.size(); at += 2) {
        const Right* found = nullptr;
        for (const Right& right : codes)
            if (SameCode(field, at, right.text)) found = &right;
        if (!found) return false;
        value |= found->mask;
    }
    *mask = value;
    return true;
}

bool ParseRights(const std::u16string& field, ACCESS_MASK* mask) {
    if (field.size() >= 2 && field[0] == u'0' && (field[1] == u'x' || field[1] == u'X')) return ParseHex(field, mask);
    return ParseCodes(field, kRightCodes, mask);
}

bool ParseSid(const std::u16string& field, std::string* sid) {
    if (field.size() != 2) return false;
    for (const Code& code : kSidCodes)
        if (SameCode(field, 0, code.text)) {
            *sid = code.sid;
            return true;
        }
    return false;
}

// The six fields of an entry "(type;;rights;;;SID)", of which only the type,
// the rights and the SID may be given. False when the form is not that.
bool SplitEntry(const std::u16string& body, std::vector<std::u16string>* fields) {
    // Starts with one empty field, so a body without any semicolon still has one and back() is
    // valid. "A;;GA;;;SY" splits into A, empty, GA, empty, empty, SY: five semicolons make the six
    // fields that are required.
    fields->assign(1, std::u16string());
    for (char16_t c : body) {
        if (c == u';') fields->emplace_back();
        else fields->back().push_back(c);
    }
    return fields->size() == 6 && (*fields)[1].empty() && (*fields)[3].empty() && (*fields)[4].empty();
}

// The entry between `at` (its "(") and its ")"; `at` moves past it.
bool NextEntry(const std::u16string& sddl, size_t* at, std::vector<std::u16string>* fields) {
    if (*at >= sddl.size() || sddl[*at] != u'(') return false;
    size_t end = sddl.find(u')', *at);
    if (end == std::u16string::npos) return false;
    // The length leaves out both parentheses. Entries do not nest, so the first ")" after the
    // start ends the entry.
    bool split = SplitEntry(sddl.substr(*at + 1, end - *at - 1), fields);
    *at = end + 1;
    return split;
}

bool ParseAllow(const std::vector<std::u16string>& fields, AllowEntry* entry) {
    // Indexes fields without a check, so SplitEntry must have accepted them first. Only the type A
    // passes, which makes every entry of a parsed list an allow entry.
    return fields[0] == u"A" && ParseRights(fields[2], &entry->mask) && ParseSid(fields[5], &entry->sid);
}

bool Holds(const Token& token, const std::string& sid) {
    for (const std::string& held : token.sids)
        if (held == sid) return true;
    return false;
}

}  // namespace

// Hands out references to static tokens, which stay valid for the rest of the program. The
// standard and low accounts hold the same SIDs and differ in integrity alone, so just the label
// check in AccessCheck can tell them apart. A value outside the enumeration gets the low token.
const Token& TokenOf(Account account) {
    static const Token system{{kSystem, kAdministrators, kEveryone, kAuthenticatedUsers}, IntegrityLevel::System};
    static const Token administrator{{kAdministrators, kUsers, kEveryone, kAuthenticatedUsers, kInteractive},
                                     IntegrityLevel::High};
    static const Token standard{{kUsers, kEveryone, kAuthenticatedUsers, kInteractive}, IntegrityLevel::Medium};
    static const Token low{{kUsers, kEveryone, kAuthenticatedUsers, kInteractive}, IntegrityLevel::Low};
    switch (account) {
    case Account::System: return system;
    case Account::Administrator: return administrator;
    case Account::StandardUser: return standard;
    case Account::LowIntegrity: return low;
    }
    return low;
}

NTSTATUS ParseDeviceSddl(const std::u16string& sddl, SecurityDescriptor* descriptor) {
    const std::u16string dacl = u"D:P";
    if (sddl.compare(0, dacl.size(), dacl) != 0) return STATUS_INVALID_PARAMETER;
    // The result is built in a local and copied out at the end, so a string that fails halfway
    // leaves the caller's descriptor as it was.
    SecurityDescriptor parsed;
    std::vector<std::u16string> fields;
    size_t at = dacl.size();
    // Each pass consumes one entry, since NextEntry moves at past the ")". The loop ends at the
    // first unit that does not open an entry, and whatever is left there fails the test after it.
    while (at < sddl.size() && sddl[at] == u'(') {
        AllowEntry entry;
        if (!NextEntry(sddl, &at, &fields) || !ParseAllow(fields, &entry)) return STATUS_INVALID_PARAMETER;
        parsed.dacl.push_back(entry);
    }
    // The device subset is "D:P" and allow entries, nothing after them: no
    // system list, so no mandatory label either (the default label stays).
    if (parsed.dacl.empty() || at != sddl.size()) return STATUS_INVALID_PARAMETER;
    *descriptor = parsed;
    return STATUS_SUCCESS;
}

const SecurityDescriptor& DefaultDeviceDescriptor() {
    // System and administrators get everything and everyone else gets read, write and execute.
    // Under the Medium label with no-write-up, a low token loses the write part of that again in
    // AccessCheck.
    static const SecurityDescriptor descriptor{{{kSystem, GENERIC_ALL},
                                                {kAdministrators, GENERIC_ALL},
                                                {kEveryone, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE},
                                                {kRestrictedCode, GENERIC_READ | GENERIC_EXECUTE}},
                                               IntegrityLevel::Medium,
                                               SYSTEM_MANDATORY_LABEL_NO_WRITE_UP};
    return descriptor;
}

ACCESS_MASK MapGenericFileRights(ACCESS_MASK access) {
    // The generic bits are taken out and replaced by the file rights they stand for, while
    // specific bits pass through. Both sides of AccessCheck go through this, so a grant of
    // GENERIC_READ satisfies a request for FILE_READ_DATA.
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

NTSTATUS AccessCheck(const SecurityDescriptor& descriptor, const Token& token, ACCESS_MASK desired,
                     ACCESS_MASK* granted) {
    *granted = 0;
    // Grants add up over all entries whose SID the token holds. There are no deny entries, so the
    // order of the list does not matter.
    ACCESS_MASK allowed = 0;
    for (const AllowEntry& entry : descriptor.dacl)
        if (Holds(token, entry.sid)) allowed |= MapGenericFileRights(entry.mask);
    // Runs after all grants are collected, so no entry can give back what the label takes. A token
    // at the label's own level loses nothing. The comparison relies on the integrity levels being
    // declared in ascending order.
    if (token.integrity < descriptor.label) {
        if (descriptor.policy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) allowed &= ~kWriteUpRights;
        if (descriptor.policy & SYSTEM_MANDATORY_LABEL_NO_READ_UP) allowed &= ~kReadUpRights;
        if (descriptor.policy & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) allowed &= ~kExecuteUpRights;
    }
    // MAXIMUM_ALLOWED is a request flag and not a right that an entry grants, so it is removed
    // before the comparison. Left in, it could make the test below fail.
    ACCESS_MASK wanted = MapGenericFileRights(desired & ~MAXIMUM_ALLOWED);
    // Access is given in full or not at all. With the default descriptor a low token gets
    // GENERIC_READ, but GENERIC_READ | GENERIC_WRITE is denied as a whole and granted stays 0.
    if ((wanted & allowed) != wanted) return STATUS_ACCESS_DENIED;
    if (desired & MAXIMUM_ALLOWED) {
        // Asking for the maximum when nothing is allowed is a denial, not a success with an empty
        // mask. Otherwise the caller receives all it may have.
        if (!allowed) return STATUS_ACCESS_DENIED;
        wanted |= allowed;
    }
    *granted = wanted;
    return STATUS_SUCCESS;
}

}  // namespace zx::se
