// Security of the platform's objects, as far as opening a device needs it:
// the token a process runs with, a device's security descriptor, and the
// access check the I/O manager makes at every user-mode open.
//
// Tokens. Four accounts stand for the processes a PC runs:
//   System         the operating system (the system process, kernel work):
//                  SYSTEM, Administrators, Everyone, Authenticated Users;
//                  system integrity
//   Administrator  an elevated administrator: Administrators, Users,
//                  Everyone, Authenticated Users, Interactive; high integrity
//   StandardUser   a user's program: Users, Everyone, Authenticated Users,
//                  Interactive; medium integrity
//   LowIntegrity   a sandboxed program of the same user: the groups of
//                  StandardUser at low integrity
//
// Descriptors hold a discretionary list of allow entries and a mandatory
// label (medium and no-write-up when the descriptor names none, as on
// Windows). The check:
//   1. generic rights in the request and in the entries are mapped with the
//      file objects' mapping (GENERIC_READ to FILE_GENERIC_READ, ...);
//   2. the entries whose SID the token holds grant the union of their rights;
//   3. a token below the label's level loses what the label's policy
//      withholds: no-write-up the rights only writing needs (FILE_WRITE_DATA,
//      FILE_APPEND_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES, DELETE,
//      WRITE_DAC, WRITE_OWNER), no-read-up FILE_GENERIC_READ but
//      SYNCHRONIZE, no-execute-up FILE_EXECUTE;
//   4. the open is granted when every requested right remains (with
//      MAXIMUM_ALLOWED: whatever remains, if anything); otherwise it fails
//      with STATUS_ACCESS_DENIED.
//
// Which opens are checked is the I/O manager's part (io_manager.cpp): every
// user-mode open of a named device itself, and of a name below it (or
// relative to an open file) only when the device has FILE_DEVICE_SECURE_OPEN.
// It reports UNSECURED_NAMED_DEVICE_OBJECT for a named device created with
// neither a descriptor of its own (IoCreateDeviceSecure) nor
// FILE_DEVICE_SECURE_OPEN: anyone may then open any name below it.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace zx::se {

// The levels of the mandatory integrity SIDs S-1-16-<level>.
enum class IntegrityLevel : ULONG { Untrusted = 0x0000, Low = 0x1000, Medium = 0x2000, High = 0x3000, System = 0x4000 };

enum class Account { System, Administrator, StandardUser, LowIntegrity };

struct Token {
    std::vector<std::string> sids;  // "S-1-5-18", ...: the user and its groups
    IntegrityLevel integrity;
};
const Token& TokenOf(Account account);

struct AllowEntry {
    std::string sid;
    ACCESS_MASK mask;  // as written: generic rights not yet mapped
};

// The label's policy bits, as in SYSTEM_MANDATORY_LABEL_ACE's mask.
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_WRITE_UP = 0x1;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_READ_UP = 0x2;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP = 0x4;

struct SecurityDescriptor {
    std::vector<AllowEntry> dacl;
    IntegrityLevel label = IntegrityLevel::Medium;
    ACCESS_MASK policy = SYSTEM_MANDATORY_LABEL_NO_WRITE_UP;
};

// Parses the SDDL subset that IoCreateDeviceSecure takes (see wdmsec.h):
// "D:P" and one or more allow entries, nothing else (no system list, so no
// mandatory label: the descriptor keeps the default medium label with
// no-write-up). STATUS_INVALID_PARAMETER for anything outside it.
NTSTATUS ParseDeviceSddl(const std::u16string& sddl, SecurityDescriptor* descriptor);

// The descriptor Windows gives a named device object created without one:
// SYSTEM and Administrators all access, Everyone read, write and execute,
// restricted code read and execute.
const SecurityDescriptor& DefaultDeviceDescriptor();

// Generic rights mapped with the file objects' generic mapping.
ACCESS_MASK MapGenericFileRights(ACCESS_MASK access);

// The access check above; `granted` gets the mapped rights granted.
NTSTATUS AccessCheck(const SecurityDescriptor& descriptor, const Token& token, ACCESS_MASK desired,
                     ACCESS_MASK* granted);

}  // namespace zx::se
