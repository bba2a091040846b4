// The machine's registry: one tree of keys with typed values, reached by the
// kernel through "\Registry\Machine\..." paths (ZwOpenKey and friends in
// wdm.h) and by the machine, the tests and the user-mode layer through this
// interface.
//
// - Key and value names compare without regard to case; the case given when
//   a key or value was first created is kept. The value named "" is the
//   key's default value.
// - Subkeys enumerate in name order (case-insensitive), values in the order
//   they were first set.
// - Values keep the exact bytes the writer gave: a REG_SZ holds UTF-16 with
//   whatever terminating NUL the writer included.
// - HKEY_LOCAL_MACHINE is "\Registry\Machine"; HKEY_CLASSES_ROOT is
//   "\Registry\Machine\SOFTWARE\Classes" (the same keys, not a copy).
// - The 32-bit view redirects, as WOW64 does, HKLM\SOFTWARE\<X> to
//   HKLM\SOFTWARE\Wow6432Node\<X> for every X but the shared keys (Classes,
//   Clients, Policies, RegisteredApplications, and Wow6432Node itself), and
//   HKLM\SOFTWARE\Classes\<Y> to HKLM\SOFTWARE\Classes\Wow6432Node\<Y> for the
//   redirected class keys (CLSID, Interface, DirectShow, Media Type,
//   MediaFoundation). HKLM\SOFTWARE\Wow6432Node\Classes is the same key as
//   HKLM\SOFTWARE\Classes\Wow6432Node in every view. The 64-bit view (and the
//   kernel) sees the physical tree, so an explicit Wow6432Node path from it
//   reaches the 32-bit view's keys.
// - Every open and create of this interface and of the kernel routines asks
//   zx::faults::ShouldFail(Kind::RegistryOpen) first; loading and saving a
//   file and AssignDeviceKeys do not.
// - A deleted key stays valid for the handles and Key objects still open on
//   it, but every operation through them fails with STATUS_KEY_DELETED.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zx::registry {

enum class View { Native64, Wow32 };
enum class Root { LocalMachine, ClassesRoot };

struct Node;  // a key of the tree

// An open key: what a handle refers to. Copies refer to the same key.
class Key {
public:
    Key() = default;
    bool IsOpen() const { return node_ != nullptr; }
    explicit operator bool() const { return IsOpen(); }
    View GetView() const { return view_; }
    // The kernel path of the key, with each name in the case it was created
    // in ("\Registry\Machine\SOFTWARE\Wow6432Node\ASIO"); empty once deleted.
    std::u16string Path() const;
    bool IsDeleted() const;
    bool SameKey(const Key& other) const { return node_ == other.node_; }

private:
    friend struct Access;
    std::shared_ptr<Node> node_;
    View view_ = View::Native64;
};

struct Value {
    std::u16string name;  // "" for the default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// The kernel path a root and a subkey path name in a view, with the view's
// redirection applied: (ClassesRoot, u"CLSID\\{x}", Wow32) ->
// u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{x}".
std::u16string KernelPath(Root root, const std::u16string& subKey, View view);
// Redirection applied to a kernel path (no change in the 64-bit view).
std::u16string Redirect(const std::u16string& kernelPath, View view);

// Opens an existing key. Paths are kernel paths ("\Registry\Machine\...");
// a relative path under `parent` may be empty (the parent itself, a new
// Key). Missing keys: STATUS_OBJECT_NAME_NOT_FOUND. The parent's view applies
// to relative opens.
NTSTATUS OpenKey(const std::u16string& kernelPath, View view, Key* key);
NTSTATUS OpenKey(Root root, const std::u16string& subKey, View view, Key* key);
NTSTATUS OpenKey(const Key& parent, const std::u16string& subKey, Key* key);

struct CreateOptions {
    // Create missing intermediate keys as RegCreateKeyEx does; when false the
    // parent must exist (ZwCreateKey), else STATUS_OBJECT_NAME_NOT_FOUND.
    bool createPath = true;
    bool isVolatile = false;  // REG_OPTION_VOLATILE: never saved to a file
};
// Opens the key, creating it when missing; disposition (optional) receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS CreateKey(const std::u16string& kernelPath, View view, Key* key, ULONG* disposition = nullptr,
                   CreateOptions options = {});
NTSTATUS CreateKey(Root root, const std::u16string& subKey, View view, Key* key, ULONG* disposition = nullptr,
                   CreateOptions options = {});
NTSTATUS CreateKey(const Key& parent, const std::u16string& subKey, Key* key, ULONG* disposition = nullptr,
                   CreateOptions options = {});

// For the machine's own setup (service keys, device keys): opens the key,
// creating it and every missing intermediate key, without asking the fault
// injector, so that a fault armed for a driver's open is not spent here.
NTSTATUS PrepareKey(const std::u16string& kernelPath, Key* key);

// Deletes the key; a key with subkeys is refused with STATUS_CANNOT_DELETE,
// and so are "\Registry" and "\Registry\Machine".
NTSTATUS DeleteKey(const Key& key);
// Deletes the key and everything below it ("[-key]" in a .reg file).
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such key.
NTSTATUS DeleteTree(const std::u16string& kernelPath);

// Enumeration by index: STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS EnumerateSubKey(const Key& key, ULONG index, std::u16string* name);
NTSTATUS EnumerateValue(const Key& key, ULONG index, Value* value);
size_t SubKeyCount(const Key& key);
size_t ValueCount(const Key& key);

NTSTATUS SetValue(const Key& key, const std::u16string& name, ULONG type, const void* data, size_t size);
// REG_SZ (or REG_EXPAND_SZ) with its terminating NUL, as drivers write it.
NTSTATUS SetString(const Key& key, const std::u16string& name, const std::u16string& text, ULONG type = REG_SZ);
NTSTATUS SetDword(const Key& key, const std::u16string& name, ULONG value);
// STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
NTSTATUS QueryValue(const Key& key, const std::u16string& name, Value* value);
NTSTATUS DeleteValue(const Key& key, const std::u16string& name);

// Handles on keys for the kernel routines and the user-mode layer: a handle
// of the current process (or a kernel handle) with the granted access, which
// ZwClose closes.
NTSTATUS InsertKeyHandle(const Key& key, ACCESS_MASK desiredAccess, bool kernelHandle, HANDLE* handle);
// Resolves a key handle; in UserMode the handle must grant desiredAccess
// (STATUS_ACCESS_DENIED). STATUS_OBJECT_TYPE_MISMATCH for a handle that is
// not a key.
NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK desiredAccess, KPROCESSOR_MODE mode, Key* key);
// The generic rights of a key handle in terms of its specific rights.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desiredAccess);

// Windows Registry Editor Version 5.00 text.
// Loading reads UTF-16LE with a BOM, or UTF-8 with or without a BOM, and
// merges the file into the tree: [HKEY_LOCAL_MACHINE\...] and
// [HKEY_CLASSES_ROOT\...] sections (physical paths, no view), [-key] deletes a
// tree, "name"=- and @=- delete a value; data "string", dword:xxxxxxxx,
// hex:.., hex(N):..; backslash line continuations; ';' comments.
// A syntax error stops the load with STATUS_INVALID_PARAMETER and, when
// `error` is given, a message naming the line; sections before it stay
// applied. A missing file: STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS LoadText(const std::string& bytes, std::string* error = nullptr);
NTSTATUS LoadFile(const std::string& file, std::string* error = nullptr);
// Saves every non-volatile key under HKEY_LOCAL_MACHINE, parents first,
// each with a section (empty keys included), default value first. Files are
// written as regedit writes them: UTF-16LE with a BOM and CRLF line ends.
// SaveText returns the same text before encoding.
std::u16string SaveText();
NTSTATUS SaveFile(const std::string& file);

// The text conversions of .reg files, also for messages about names:
// invalid UTF-8 and lone surrogates become U+FFFD.
std::u16string FromUtf8(const std::string& text);
std::string ToUtf8(const std::u16string& text);

// The keys the PnP manager keeps for a physical device object: its hardware
// (device) key and its software (driver) key, as kernel paths. The keys are
// created when missing. IoOpenDeviceRegistryKey opens the driver key for
// PLUGPLAY_REGKEY_DRIVER and the device key's "Device Parameters" subkey
// for PLUGPLAY_REGKEY_DEVICE.
void AssignDeviceKeys(PDEVICE_OBJECT pdo, const std::u16string& deviceKeyPath, const std::u16string& driverKeyPath);
// Forgets the device's keys (the keys stay in the tree).
void ForgetDeviceKeys(PDEVICE_OBJECT pdo);

// An empty registry (only "\Registry\Machine"): every key open until now
// reads as deleted, and the device keys are forgotten.
void ResetForTest();

}  // namespace zx::registry
