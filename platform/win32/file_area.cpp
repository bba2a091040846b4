// The machine's file area (zx/file_area.h) and the user-mode file calls over
// it (fileapi.h).
//
// Paths. A Win32 path here is a drive path ("C:\Windows\x", "/" taken as
// "\", "." and ".." resolved, a "\\?\" prefix dropped); anything else fails
// with ERROR_INVALID_NAME, or ERROR_PATH_NOT_FOUND when empty. A missing
// entry fails with ERROR_FILE_NOT_FOUND when its folder exists, else with
// ERROR_PATH_NOT_FOUND, as Windows answers. A 32-bit process that names
// System32 or anything below it reaches SysWOW64 instead.
//
// Attributes. A new file has FILE_ATTRIBUTE_ARCHIVE; a file whose attributes
// were set to FILE_ATTRIBUTE_NORMAL (or 0) has none and reports
// FILE_ATTRIBUTE_NORMAL; a folder always carries FILE_ATTRIBUTE_DIRECTORY.
//
// Scheduling at restart. Windows lets only a process of an administrator or
// of the system schedule with MOVEFILE_DELAY_UNTIL_REBOOT (the list is a
// value of HKLM that others cannot write); here the process's account says
// so, and code outside any process runs as the system. Anyone else gets
// ERROR_ACCESS_DENIED. The path is recorded as given (after redirection),
// whether or not the file exists now, as Windows records it.
#include <fileapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "win32_private.h"
#include "zx/file_area.h"
#include "zx/object.h"
#include "zx/registry.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

namespace {

constexpr char16_t kSessionManager[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingValue[] = u"PendingFileRenameOperations";
constexpr char16_t kNtPrefix[] = u"\\??\\";

struct Entry {
    std::u16string path;  // in the case it was created in
    bool directory = false;
    DWORD attributes = 0;
    uint64_t size = 0;
    bool inUse = false;
};

std::mutex g_lock;
std::map<std::u16string, Entry> g_entries;  // by upper-case path
bool g_started = false;

struct Search {
    std::vector<WIN32_FIND_DATAW> found;
    size_t next = 0;
};
std::map<HANDLE, std::unique_ptr<Search>> g_searches;

char16_t UpperChar(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

std::u16string Upper(std::u16string text) {
    for (auto& c : text) c = UpperChar(c);
    return text;
}

std::u16string ParentOf(const std::u16string& path) {
    const size_t cut = path.find_last_of(u'\\');
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

std::u16string NameOf(const std::u16string& path) {
    const size_t cut = path.find_last_of(u'\\');
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// The area's form of a path: "C:" for the root, "C:\A\B" below it.
bool Normalize(std::u16string path, std::u16string* out) {
    if (path.rfind(u"\\\\?\\", 0) == 0) path = path.substr(4);
    std::replace(path.begin(), path.end(), u'/', u'\\');
    const bool drive = path.size() >= 2 && path[1] == u':' &&
                       ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (!drive || (path.size() > 2 && path[2] != u'\\')) return false;
    std::vector<std::u16string> parts;
    size_t at = 2;
    while (at < path.size()) {
        size_t end = path.find(u'\\', at + 1);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string part = path.substr(at + 1, end - at - 1);
        at = end;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (part.find_first_of(u"<>:\"|") != std::u16string::npos) return false;
        parts.push_back(part);
    }
    *out = std::u16string(1, UpperChar(path[0])) + u":";
    for (const auto& part : parts) *out += u"\\" + part;
    return true;
}

std::u16string Wide(const char* text) { return zx::registry::FromUtf8(text); }

// File redirection of a 32-bit process: System32 and everything below it.
std::u16string Redirected(const std::u16string& path, bool wow64) {
    if (!wow64) return path;
    const std::u16string system = Wide(zx::win32::kSystemDirectory);
    const std::u16string upper = Upper(path);
    if (upper == Upper(system) || upper.rfind(Upper(system) + u"\\", 0) == 0)
        return Wide(zx::win32::kWow64SystemDirectory) + path.substr(system.size());
    return path;
}

bool CallerIsWow64() {
    zx::win32::Process* process = zx::win32::CurrentProcess();
    return process && process->IsWow64();
}

// A caller's path in the area's form, redirected for its width; false (with
// the last error set) for a path the area cannot name.
bool CallerPath(LPCWSTR name, std::u16string* path) {
    if (!name || !*name) {
        FailWithError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (!Normalize(reinterpret_cast<const char16_t*>(name), path)) {
        FailWithError(ERROR_INVALID_NAME);
        return false;
    }
    *path = Redirected(*path, CallerIsWow64());
    return true;
}

void StartLocked() {
    if (g_started) return;
    g_started = true;
    for (const char* folder :
         {"C:", zx::win32::kWindowsDirectory, zx::win32::kSystemDirectory, zx::win32::kWow64SystemDirectory}) {
        std::u16string path;
        Normalize(Wide(folder), &path);
        g_entries[Upper(path)] = Entry{path, true, FILE_ATTRIBUTE_DIRECTORY, 0, false};
    }
}

Entry* FindLocked(const std::u16string& path) {
    StartLocked();
    auto it = g_entries.find(Upper(path));
    return it == g_entries.end() ? nullptr : &it->second;
}

// The error for a path with no entry.
DWORD MissingError(const std::u16string& path) {
    const Entry* parent = FindLocked(ParentOf(path));
    return parent && parent->directory ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

bool HasChildrenLocked(const std::u16string& path) {
    const std::u16string prefix = Upper(path) + u"\\";
    auto it = g_entries.lower_bound(prefix);
    return it != g_entries.end() && it->first.rfind(prefix, 0) == 0;
}

bool CreateLocked(const std::u16string& path, bool directory, uint64_t size) {
    if (Entry* existing = FindLocked(path)) return existing->directory && directory;
    const std::u16string parent = ParentOf(path);
    if (parent.empty() || !CreateLocked(parent, true, 0)) return false;
    g_entries[Upper(path)] =
        Entry{path, directory, DWORD(directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE), size, false};
    return true;
}

DWORD ReportedAttributes(const Entry& entry) { return entry.attributes ? entry.attributes : FILE_ATTRIBUTE_NORMAL; }

bool Matches(const char16_t* pattern, const char16_t* name) {
    if (!*pattern) return !*name;
    if (*pattern == u'*') return Matches(pattern + 1, name) || (*name && Matches(pattern, name + 1));
    if (!*name) return false;
    return (*pattern == u'?' || UpperChar(*pattern) == UpperChar(*name)) && Matches(pattern + 1, name + 1);
}

WIN32_FIND_DATAW FindDataOf(const Entry& entry) {
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = ReportedAttributes(entry);
    data.nFileSizeHigh = DWORD(entry.size >> 32);
    data.nFileSizeLow = DWORD(entry.size);
    const std::u16string name = NameOf(entry.path);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), MAX_PATH - 1), reinterpret_cast<char16_t*>(data.cFileName));
    return data;
}

// Moves path (and, for a folder, everything below it) to target.
void MoveLocked(const std::u16string& path, const std::u16string& target) {
    const std::u16string from = Upper(path);
    std::vector<std::pair<std::u16string, Entry>> moved;
    for (auto it = g_entries.begin(); it != g_entries.end();) {
        if (it->first == from || it->first.rfind(from + u"\\", 0) == 0) {
            Entry entry = it->second;
            entry.path = target + entry.path.substr(path.size());
            moved.emplace_back(Upper(entry.path), entry);
            it = g_entries.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [key, entry] : moved) g_entries[key] = entry;
}

// A move now: MoveFileExW without MOVEFILE_DELAY_UNTIL_REBOOT, and a pending
// one at restart (inUse then no longer counts: nothing runs yet).
DWORD MoveNowLocked(const std::u16string& from, const std::u16string& to, bool replace) {
    Entry* source = FindLocked(from);
    if (!source) return MissingError(from);
    if (source->inUse) return ERROR_SHARING_VIOLATION;
    if (Upper(to).rfind(Upper(from) + u"\\", 0) == 0) return ERROR_ACCESS_DENIED;
    const Entry* parent = FindLocked(ParentOf(to));
    if (!parent || !parent->directory) return ERROR_PATH_NOT_FOUND;
    if (Entry* existing = FindLocked(to); existing && Upper(to) != Upper(from)) {
        if (!replace || existing->directory || source->directory) return ERROR_ALREADY_EXISTS;
        if (existing->inUse) return ERROR_SHARING_VIOLATION;
        if (existing->attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
        g_entries.erase(Upper(to));
    }
    MoveLocked(from, to);
    return ERROR_SUCCESS;
}

// The pending list: pairs of NT paths, as the registry value holds them.
std::vector<std::u16string> ReadPendingLocked() {
    std::vector<std::u16string> texts;
    zx::registry::Key key;
    zx::registry::Value value;
    if (!NT_SUCCESS(zx::registry::OpenKey(kSessionManager, zx::registry::View::Native64, &key)) ||
        !NT_SUCCESS(zx::registry::QueryValue(key, kPendingValue, &value)))
        return texts;
    std::u16string text;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t c = char16_t(value.data[i] | value.data[i + 1] << 8);
        if (c) {
            text += c;
            continue;
        }
        texts.push_back(text);
        text.clear();
    }
    // The list ends with an empty text after its last pair.
    if (texts.size() % 2) texts.pop_back();
    return texts;
}

NTSTATUS AppendPendingLocked(const std::u16string& from, const std::u16string& to) {
    std::vector<std::u16string> texts = ReadPendingLocked();
    texts.push_back(from);
    texts.push_back(to);
    std::vector<uint8_t> data;
    for (const auto& text : texts) {
        for (char16_t c : text) {
            data.push_back(uint8_t(c));
            data.push_back(uint8_t(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    zx::registry::Key key;
    NTSTATUS status = zx::registry::PrepareKey(kSessionManager, &key);
    if (NT_SUCCESS(status)) status = zx::registry::SetValue(key, kPendingValue, REG_MULTI_SZ, data.data(), data.size());
    return status;
}

void ClearPendingLocked() {
    zx::registry::Key key;
    if (NT_SUCCESS(zx::registry::OpenKey(kSessionManager, zx::registry::View::Native64, &key)))
        zx::registry::DeleteValue(key, kPendingValue);
}

std::u16string WithoutNtPrefix(const std::u16string& path) {
    return path.rfind(kNtPrefix, 0) == 0 ? path.substr(std::char_traits<char16_t>::length(kNtPrefix)) : path;
}

bool MayScheduleAtRestart() {
    const zx::se::Account account = zx::ob::AccountOf(zx::ob::CurrentProcess());
    return account == zx::se::Account::System || account == zx::se::Account::Administrator;
}

// The machine side's path: normalized, never redirected.
bool MachinePath(const std::string& path, std::u16string* out) { return Normalize(Wide(path.c_str()), out); }

// Runs work on the entry a caller's path names, under the lock; the answer
// is a Win32 error, that of the path when it names nothing.
template <typename Work>
DWORD OnCallerEntry(LPCWSTR name, Work work) {
    std::u16string path;
    if (!CallerPath(name, &path)) return GetLastError();
    std::lock_guard<std::mutex> guard(g_lock);
    Entry* entry = FindLocked(path);
    return entry ? work(*entry, path) : MissingError(path);
}

BOOL Answer(DWORD error) { return error == ERROR_SUCCESS ? TRUE : FailWithError(error); }

}  // namespace

namespace zx::win32 {

bool CreateMachineDirectory(const std::string& path) {
    std::u16string area;
    if (!MachinePath(path, &area)) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    return CreateLocked(area, true, 0);
}

bool CreateMachineFile(const std::string& path, uint64_t size) {
    std::u16string area;
    if (!MachinePath(path, &area)) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    if (Entry* existing = FindLocked(area)) {
        if (existing->directory) return false;
        existing->size = size;
        return true;
    }
    return CreateLocked(area, false, size);
}

bool MachineFileExists(const std::string& path) {
    std::u16string area;
    if (!MachinePath(path, &area)) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    const Entry* entry = FindLocked(area);
    return entry && !entry->directory;
}

bool MachineDirectoryExists(const std::string& path) {
    std::u16string area;
    if (!MachinePath(path, &area)) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    const Entry* entry = FindLocked(area);
    return entry && entry->directory;
}

bool SetMachineFileInUse(const std::string& path, bool inUse) {
    std::u16string area;
    if (!MachinePath(path, &area)) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    Entry* entry = FindLocked(area);
    if (!entry || entry->directory) return false;
    entry->inUse = inUse;
    return true;
}

std::vector<std::string> PendingDeletions() {
    std::lock_guard<std::mutex> guard(g_lock);
    const std::vector<std::u16string> texts = ReadPendingLocked();
    std::vector<std::string> deletions;
    for (size_t i = 0; i + 1 < texts.size(); i += 2)
        if (texts[i + 1].empty()) deletions.push_back(zx::registry::ToUtf8(WithoutNtPrefix(texts[i])));
    return deletions;
}

void RestartMachine() {
    std::lock_guard<std::mutex> guard(g_lock);
    StartLocked();
    for (auto& [key, entry] : g_entries) entry.inUse = false;
    const std::vector<std::u16string> texts = ReadPendingLocked();
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        std::u16string from, to;
        if (!Normalize(WithoutNtPrefix(texts[i]), &from)) continue;
        const Entry* entry = FindLocked(from);
        if (texts[i + 1].empty()) {
            if (entry && !HasChildrenLocked(from)) g_entries.erase(Upper(from));
            continue;
        }
        const bool replace = texts[i + 1][0] == u'!';
        if (Normalize(WithoutNtPrefix(texts[i + 1].substr(replace ? 1 : 0)), &to)) MoveNowLocked(from, to, replace);
    }
    ClearPendingLocked();
}

void ResetFileArea() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_entries.clear();
    g_searches.clear();
    g_started = false;
    ClearPendingLocked();
}

}  // namespace zx::win32

EXTERN_C HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    std::u16string path;
    if (!lpFindFileData) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!CallerPath(lpFileName, &path)) return INVALID_HANDLE_VALUE;
    auto search = std::make_unique<Search>();
    std::lock_guard<std::mutex> guard(g_lock);
    const std::u16string pattern = NameOf(path);
    if (pattern.find_first_of(u"*?") == std::u16string::npos) {
        if (const Entry* entry = FindLocked(path)) search->found.push_back(FindDataOf(*entry));
    } else {
        const std::u16string folder = Upper(ParentOf(path));
        // The map's order is the upper-case name's: the documented order of
        // an NTFS folder.
        for (const auto& [key, entry] : g_entries)
            if (ParentOf(key) == folder && Matches(pattern.c_str(), NameOf(entry.path).c_str()))
                search->found.push_back(FindDataOf(entry));
    }
    if (search->found.empty()) {
        FailWithError(MissingError(path));
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = search->found[0];
    search->next = 1;
    HANDLE handle = search.get();
    g_searches[handle] = std::move(search);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

EXTERN_C BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_searches.find(hFindFile);
    if (it == g_searches.end()) return FailWithError(ERROR_INVALID_HANDLE);
    Search& search = *it->second;
    if (search.next >= search.found.size()) return FailWithError(ERROR_NO_MORE_FILES);
    *lpFindFileData = search.found[search.next++];
    return TRUE;
}

EXTERN_C BOOL WINAPI FindClose(HANDLE hFindFile) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_searches.erase(hFindFile)) return FailWithError(ERROR_INVALID_HANDLE);
    return TRUE;
}

EXTERN_C DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    const DWORD error = OnCallerEntry(lpFileName, [&](Entry& entry, const std::u16string&) {
        attributes = ReportedAttributes(entry);
        return DWORD(ERROR_SUCCESS);
    });
    if (error != ERROR_SUCCESS) FailWithError(error);
    return attributes;
}

EXTERN_C BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    return Answer(OnCallerEntry(lpFileName, [&](Entry& entry, const std::u16string&) {
        // What SetFileAttributes can set; the folder bit is the entry's own.
        constexpr DWORD kSettable =
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
        entry.attributes = (dwFileAttributes & kSettable) | (entry.directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
        return DWORD(ERROR_SUCCESS);
    }));
}

EXTERN_C BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    return Answer(OnCallerEntry(lpFileName, [](Entry& entry, const std::u16string& path) {
        if (entry.directory || (entry.attributes & FILE_ATTRIBUTE_READONLY)) return DWORD(ERROR_ACCESS_DENIED);
        if (entry.inUse) return DWORD(ERROR_SHARING_VIOLATION);
        g_entries.erase(Upper(path));
        return DWORD(ERROR_SUCCESS);
    }));
}

EXTERN_C BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    const bool delayed = (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
    if (delayed && (dwFlags & MOVEFILE_COPY_ALLOWED)) return FailWithError(ERROR_INVALID_PARAMETER);
    if (!delayed && !lpNewFileName) return FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string from, to;
    if (!CallerPath(lpExistingFileName, &from)) return FALSE;
    if (lpNewFileName && !CallerPath(lpNewFileName, &to)) return FALSE;
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!delayed) {
        return Answer(MoveNowLocked(from, to, replace));
    }
    if (!MayScheduleAtRestart()) return FailWithError(ERROR_ACCESS_DENIED);
    const std::u16string target = to.empty() ? to : (replace ? u"!" : u"") + (kNtPrefix + to);
    const NTSTATUS status = AppendPendingLocked(kNtPrefix + from, target);
    return NT_SUCCESS(status) ? TRUE : FailWithStatus(status);
}
