// The object manager: object headers kept beside the bodies, the namespace of
// directories and symbolic links, and per-process handle tables.
//
// One lock guards headers, directories and handle tables. It is never held
// while a type's procedures or a driver run.
#include "zx/object.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "zx/irql.h"
#include "zx/ke.h"
#include "zx/verifier.h"

namespace {

// The name keeps its spelling for case-sensitive lookups and NameOf. The object pointer holds no
// reference of its own: DropLocked removes the entry when the object's last reference goes.
struct DirectoryEntry {
    std::u16string name;  // as given
    void* object;
};
// Upcased keys make names that differ only in case collide, whatever case sensitivity a lookup
// asks for.
struct DirectoryBody {
    std::map<std::u16string, DirectoryEntry> entries;  // by upcased name
};
struct SymbolicLinkBody {
    // Kept as text and resolved on each walk, so the target may be created, replaced or missing at
    // any time.
    std::u16string target;
};

// Runs the destructor alone; the storage came from calloc and DestroyDetached frees it.
void DeleteDirectory(void* body) { static_cast<DirectoryBody*>(body)->~DirectoryBody(); }
void DeleteSymbolicLink(void* body) { static_cast<SymbolicLinkBody*>(body)->~SymbolicLinkBody(); }

_OBJECT_TYPE g_eventType{"Event", nullptr, true};
POBJECT_TYPE g_eventTypePtr = &g_eventType;
_OBJECT_TYPE g_directoryType{"Directory", &DeleteDirectory};
_OBJECT_TYPE g_symbolicLinkType{"SymbolicLink", &DeleteSymbolicLink};

}  // namespace

// Drivers pass *ExEventObjectType as the type, hence the extra pointer variable that this points
// to.
POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;

namespace zx::ob {

// A handle table with the identity it runs under. State uses the same type for the table of kernel
// handles.
struct Process {
    struct Entry {
        void* body;
        // Checked against the desired access for callers that are not in kernel mode; see
        // ObReferenceObjectByHandle.
        ACCESS_MASK granted;
    };
    bool wow64 = false;
    zx::se::Account account = zx::se::Account::System;
    // Only counts up, so the value of a closed handle is not given out again and stays invalid.
    // Starting at 1 makes 4 the first handle and keeps 0 as the null handle.
    uint64_t next = 1;  // handle index; the value is index * 4
    std::unordered_map<uint64_t, Entry> handles;
};

namespace {

// Bits 31 to 63, all set in a kernel handle and combined with index * 4: index 3 gives
// 0xFFFFFFFF8000000C.
constexpr uint64_t kKernelHandleBit = 0xFFFFFFFF80000000ull;

// pointerCount decides the object's life and includes one reference per handle and those in
// driverReferences. The other two counts say who holds them, so they have to move together with
// it.
struct Header {
    POBJECT_TYPE type;
    size_t bodySize = 0;
    // The creator's reference, which the creator has to drop or leave to the namespace.
    LONG pointerCount = 1;
    LONG handleCount = 0;
    // References taken through the routines for drivers. ObfDereferenceObject refuses to go below
    // them, and OutstandingDriverReferences lists what is left.
    LONG driverReferences = 0;
    void* directory = nullptr;  // body of the directory holding the name
    // The upcased key under which the directory lists the object; empty when it has no name.
    std::u16string nameKey;
};

struct State {
    std::mutex lock;
    std::unordered_map<const void*, Header*> headers;
    void* root = nullptr;
    Process system;
    Process kernel;
};

// Made on first use and never deleted, so it still works for threads that run while static objects
// are destroyed.
State& S() {
    static State* state = new State;
    return *state;
}

// Null stands for the system process; see CurrentProcess.
thread_local Process* t_current = nullptr;

std::u16string Upcase(const std::u16string& s) {
    std::u16string u(s);
    for (auto& c : u) c = static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
    return u;
}

// Length counts bytes and the buffer need not end in a null, so 8 bytes give 4 characters. A null
// string or buffer gives an empty path, which the parsers reject.
std::u16string ToU16(const UNICODE_STRING* s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

// Needs the lock. The address is used as a key and not read, so a pointer to a deleted object or
// to anything else just gives null.
Header* Find(const void* body) {
    auto it = S().headers.find(body);
    return it == S().headers.end() ? nullptr : it->second;
}

void* NewObjectLocked(POBJECT_TYPE type, size_t bodySize) {
    // Zero-filled. An empty body still gets one byte, because its address identifies the object
    // and calloc(0) may return null.
    void* body = std::calloc(1, bodySize ? bodySize : 1);
    if (!body) return nullptr;
    Header* h = new Header;
    h->type = type;
    h->bodySize = bodySize;
    S().headers[body] = h;
    return body;
}

void UnnameLocked(void* body, Header* h) {
    if (!h->directory) return;
    auto* dir = static_cast<DirectoryBody*>(h->directory);
    auto it = dir->entries.find(h->nameKey);
    // The entry goes only if it still belongs to this object.
    if (it != dir->entries.end() && it->second.object == body) dir->entries.erase(it);
    h->directory = nullptr;
    h->nameKey.clear();
}

// Drops one reference under the lock; when it was the last, detaches the
// object and returns its header for DestroyDetached.
Header* DropLocked(void* body, Header* h) {
    if (--h->pointerCount > 0) return nullptr;
    UnnameLocked(body, h);
    // From here no lookup can find the body, so no thread can take a new reference while it is
    // destroyed outside the lock.
    S().headers.erase(body);
    return h;
}

// Call without the lock: a delete procedure may come back into the object manager, and the mutex
// is not recursive. A null header means that references remain, so callers can pass on
// DropLocked's result unchecked.
void DestroyDetached(void* body, Header* h) {
    if (!h) return;
    if (h->type->deleteProcedure) h->type->deleteProcedure(body);
    // Objects live in pool on Windows: a device extension going with a timer
    // still set in it is the same fault as such a pool block.
    zx::ke::CheckNoTimerOrDpcIn(body, h->bodySize, "the last ObDereferenceObject", [h, body] {
        char what[96];
        snprintf(what, sizeof(what), "the %s object %p", h->type->name, body);
        return std::string(what);
    });
    // Freed last, because the delete procedure and the timer check both still need the body's
    // address range.
    std::free(body);
    delete h;
}

void* NewDirectoryLocked() {
    void* body = NewObjectLocked(&g_directoryType, sizeof(DirectoryBody));
    // Starts the C++ object's life in the plain storage; DeleteDirectory ends it.
    new (body) DirectoryBody;
    return body;
}

void* NewLinkLocked(const std::u16string& target) {
    void* body = NewObjectLocked(&g_symbolicLinkType, sizeof(SymbolicLinkBody));
    new (body) SymbolicLinkBody{target};
    return body;
}

// Takes no reference on the object or on the directory. With \Device\Foo present, inserting FOO
// there finds the key taken, returns a collision and changes nothing.
NTSTATUS InsertEntryLocked(void* directory, const std::u16string& name, void* body) {
    auto* dir = static_cast<DirectoryBody*>(directory);
    std::u16string key = Upcase(name);
    if (dir->entries.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    dir->entries[key] = {name, body};
    Header* h = Find(body);
    // The way back from object to name, which UnnameLocked and NameOf depend on.
    h->directory = directory;
    h->nameKey = key;
    return STATUS_SUCCESS;
}

// The namespace every boot starts with: \Device, \Driver, \?? and \DosDevices
// as a link to \??. Its directories are permanent.
void* RootLocked() {
    State& s = S();
    // Built by the first walk that needs it, under the lock, so two threads cannot build it twice.
    if (s.root) return s.root;
    s.root = NewDirectoryLocked();
    for (const char16_t* name : {u"Device", u"Driver", u"??", u"BaseNamedObjects"})
        InsertEntryLocked(s.root, name, NewDirectoryLocked());
    InsertEntryLocked(s.root, u"DosDevices", NewLinkLocked(u"\\??"));
    return s.root;
}

// Bounds links that lead back to themselves: after the first walk and 32 restarts ParseLocked
// gives up with a not-found status.
constexpr int kMaximumReparse = 32;

// Walks the path from the root. Symbolic links are followed wherever they
// appear, the last component included unless openLink. An object that is not
// a directory ends the walk; the rest of the path is its remainder.
NTSTATUS ParseLocked(std::u16string path, bool caseInsensitive, bool openLink, void** object,
                     std::u16string* remainder) {
    void* root = RootLocked();
    for (int reparse = 0; reparse <= kMaximumReparse; ++reparse) {
        // Checked on every pass, since after a link the path starts with the link's target.
        if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        void* current = root;
        size_t pos = 1;
        if (path.size() == 1) {
            *object = root;
            remainder->clear();
            return STATUS_SUCCESS;
        }
        bool reparsed = false;
        while (!reparsed) {
            // For "\Device\Foo\bar" the first component spans 1 to 7, "Device", and the next 8 to
            // 11, "Foo". If Foo is a device the walk ends there and "\bar" is the remainder.
            size_t end = path.find(u'\\', pos);
            if (end == std::u16string::npos) end = path.size();
            std::u16string component = path.substr(pos, end - pos);
            // Two backslashes in a row or one at the end give an empty component, so "\Device\" is
            // refused.
            if (component.empty()) return STATUS_OBJECT_NAME_INVALID;
            bool last = end == path.size();
            auto* dir = static_cast<DirectoryBody*>(current);
            auto it = dir->entries.find(Upcase(component));
            // The status tells a missing last name from a missing directory on the way;
            // ParentLocked relies on the difference.
            if (it == dir->entries.end() || (!caseInsensitive && it->second.name != component))
                return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            void* child = it->second.object;
            Header* h = Find(child);
            // Keeps its leading backslash, so it can be appended to a link's target as it is.
            std::u16string rest = path.substr(end);
            if (h->type == &g_symbolicLinkType && !(last && openLink)) {
                path = static_cast<SymbolicLinkBody*>(child)->target + rest;
                reparsed = true;
                continue;
            }
            if (last || h->type != &g_directoryType) {
                *object = child;
                *remainder = rest;
                return STATUS_SUCCESS;
            }
            current = child;
            pos = end + 1;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Splits "\A\B\C" into the directory it names ("\A\B", resolved through
// links) and the last component.
NTSTATUS ParentLocked(const std::u16string& path, void** directory, std::u16string* leaf) {
    if (path.size() < 2 || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    size_t slash = path.rfind(u'\\');
    *leaf = path.substr(slash + 1);
    if (leaf->empty()) return STATUS_OBJECT_NAME_INVALID;
    std::u16string parent = slash == 0 ? u"\\" : path.substr(0, slash);
    void* object;
    std::u16string rest;
    NTSTATUS status = ParseLocked(parent, true, false, &object, &rest);
    // The last component of the parent is a middle one of the caller's path, so its absence counts
    // as a missing path.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_OBJECT_PATH_NOT_FOUND;
    if (!NT_SUCCESS(status)) return status;
    // A remainder means that the walk stopped at an object that is not a directory; names cannot
    // be inserted below one.
    if (!rest.empty() || Find(object)->type != &g_directoryType) return STATUS_OBJECT_PATH_NOT_FOUND;
    *directory = object;
    return STATUS_SUCCESS;
}

bool IsKernelHandle(HANDLE handle) {
    return (reinterpret_cast<uint64_t>(handle) & kKernelHandleBit) == kKernelHandleBit;
}

// Needs the lock, and the entry returned is good only while it is held, since another thread may
// erase it. On success *table is the table to erase from.
Process::Entry* LookupHandleLocked(HANDLE handle, KPROCESSOR_MODE mode, Process** table) {
    uint64_t value = reinterpret_cast<uint64_t>(handle);
    Process* p;
    if (IsKernelHandle(handle)) {
        // To user mode a kernel handle looks like any invalid handle.
        if (mode != KernelMode) return nullptr;
        p = &S().kernel;
        value &= ~kKernelHandleBit;
    } else {
        // The same value names different objects in different processes, so the thread's current
        // process matters.
        p = CurrentProcess();
    }
    // Handle values are multiples of 4: 12 is index 3, while 13 is refused rather than rounded
    // down.
    if (value == 0 || (value & 3) != 0) return nullptr;
    auto it = p->handles.find(value / 4);
    if (it == p->handles.end()) return nullptr;
    if (table) *table = p;
    return &it->second;
}

}  // namespace

Process* SystemProcess() { return &S().system; }
Process* CurrentProcess() { return t_current ? t_current : &S().system; }
// Affects the calling thread alone and takes no ownership; null returns the thread to the system
// process.
void SetCurrentProcess(Process* process) { t_current = process; }

// The caller owns the result and ends it with DestroyProcess.
Process* CreateProcess(bool wow64, zx::se::Account account) {
    Process* p = new Process;
    p->wow64 = wow64;
    p->account = account;
    return p;
}

// Closes the handles one by one through CloseHandle, so that last-handle hooks run as for an
// ordinary close. No other thread may still use the process, as it is deleted at the end.
void DestroyProcess(Process* process) {
    Process* saved = t_current;
    // CloseHandle looks user handles up in the current process, so this one has to be current
    // while it is emptied.
    t_current = process;
    for (;;) {
        HANDLE handle;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            // Looked at afresh each time round, because a hook called by CloseHandle may itself
            // close or open handles here.
            if (process->handles.empty()) break;
            handle = reinterpret_cast<HANDLE>(process->handles.begin()->first * 4);
        }
        CloseHandle(handle, UserMode);
    }
    // If the process was current before, restoring it would leave the thread with a pointer to
    // deleted memory.
    t_current = saved == process ? nullptr : saved;
    delete process;
}

bool IsWow64(Process* process) { return process->wow64; }
zx::se::Account AccountOf(Process* process) { return process->account; }

// Returns a zeroed body without a name and with one reference, the caller's, or null when memory
// runs out.
void* CreateObject(POBJECT_TYPE type, size_t bodySize) {
    std::lock_guard<std::mutex> guard(S().lock);
    return NewObjectLocked(type, bodySize);
}

NTSTATUS InsertName(void* body, const UNICODE_STRING* name) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    // An object has at most one name, as its header has room for one directory and key.
    if (!h || h->directory) return STATUS_INVALID_PARAMETER;
    void* directory;
    std::u16string leaf;
    NTSTATUS status = ParentLocked(ToU16(name), &directory, &leaf);
    if (!NT_SUCCESS(status)) return status;
    return InsertEntryLocked(directory, leaf, body);
}

std::u16string NameOf(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    std::u16string path;
    // Builds the path from the leaf up: "\Foo", then "\Device\Foo". The root has no directory,
    // which ends the loop, and an object without a name gives an empty string.
    for (Header* h = Find(body); h && h->directory; h = Find(h->directory)) {
        auto* directory = static_cast<DirectoryBody*>(h->directory);
        auto it = directory->entries.find(h->nameKey);
        if (it == directory->entries.end()) return std::u16string();
        path = u"\\" + it->second.name + path;
    }
    return path;
}

void RemoveName(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    // No reference is dropped: the object lives on for its holders and can no longer be found by
    // path.
    if (Header* h = Find(body)) UnnameLocked(body, h);
}

// The handle takes its own reference and the caller keeps the one it had, so a creator that is
// done with the body still has to dereference it.
NTSTATUS InsertHandle(void* body, ACCESS_MASK granted, bool kernelHandle, HANDLE* handle) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    if (!h) return STATUS_INVALID_PARAMETER;
    Process* p = kernelHandle ? &S().kernel : CurrentProcess();
    uint64_t index = p->next++;
    p->handles[index] = {body, granted};
    ++h->pointerCount;
    ++h->handleCount;
    uint64_t value = index * 4;
    if (kernelHandle) value |= kKernelHandleBit;
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode) {
    void* body;
    bool lastHandle;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        Process* table = nullptr;
        Process::Entry* entry = LookupHandleLocked(handle, mode, &table);
        if (!entry) return STATUS_INVALID_HANDLE;
        body = entry->body;
        uint64_t value = reinterpret_cast<uint64_t>(handle) & ~kKernelHandleBit;
        table->handles.erase(value / 4);
        Header* h = Find(body);
        // pointerCount is left alone here; the handle's share of it is dropped by the Dereference
        // below.
        lastHandle = --h->handleCount == 0;
    }
    // The handle's reference keeps the object alive through the hook.
    POBJECT_TYPE type = TypeOf(body);
    // Called without the lock, so the hook may use the object manager. TypeOf takes the lock
    // itself and has to come after the block for the same reason.
    if (lastHandle && type->lastHandleClosed) type->lastHandleClosed(body);
    Dereference(body);
    return STATUS_SUCCESS;
}

// For the platform's own use: access is not checked, only reported through granted, and the
// reference does not count as a driver's. The caller drops it with Dereference.
NTSTATUS ReferenceByHandle(HANDLE handle, POBJECT_TYPE type, KPROCESSOR_MODE mode, void** body,
                           ACCESS_MASK* granted) {
    std::lock_guard<std::mutex> guard(S().lock);
    Process::Entry* entry = LookupHandleLocked(handle, mode, nullptr);
    if (!entry) return STATUS_INVALID_HANDLE;
    Header* h = Find(entry->body);
    if (type && h->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    ++h->pointerCount;
    *body = entry->body;
    if (granted) *granted = entry->granted;
    return STATUS_SUCCESS;
}

void Reference(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    if (!h) {
        verifier::Report("OBJECT_NOT_FOUND", "platform reference of %p, which is not an object", body);
        return;
    }
    // driverReferences stays as it is, so ObfDereferenceObject will not let a driver use up this
    // reference.
    ++h->pointerCount;
}

void Dereference(void* body) {
    Header* dead;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        Header* h = Find(body);
        if (!h) {
            verifier::Report("OBJECT_NOT_FOUND", "platform dereference of %p, which is not an object", body);
            return;
        }
        dead = DropLocked(body, h);
    }
    // Outside the lock, because the delete procedure may run other code that needs it.
    DestroyDetached(body, dead);
}

// For callers that must not run a delete procedure where they are. False means that nothing was
// dropped and the reference is still theirs; test and decrement share one lock, so the answer
// cannot go stale in between.
bool DereferenceUnlessLast(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    if (!h || h->pointerCount <= 1) return false;
    --h->pointerCount;
    return true;
}

// Takes a reference on a driver's behalf, which the driver gives back through
// ObfDereferenceObject.
void ReferenceForDriver(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    if (!h) {
        verifier::Report("OBJECT_NOT_FOUND", "reference of %p, which is not an object", body);
        return;
    }
    ++h->pointerCount;
    ++h->driverReferences;
}

POBJECT_TYPE TypeOf(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    return h ? h->type : nullptr;
}

bool IsObject(const void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    return Find(body) != nullptr;
}

LONG PointerCount(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    // A snapshot, possibly outdated on return; 0 stands for an address that is not an object.
    return h ? h->pointerCount : 0;
}

LONG HandleCount(void* body) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(body);
    return h ? h->handleCount : 0;
}

NTSTATUS LookupPath(const UNICODE_STRING* path, bool caseInsensitive, void** object, std::u16string* remainder) {
    std::lock_guard<std::mutex> guard(S().lock);
    void* found;
    std::u16string rest;
    NTSTATUS status = ParseLocked(ToU16(path), caseInsensitive, false, &found, &rest);
    if (!NT_SUCCESS(status)) return status;
    // Taken before the lock is released, or the object could be deleted before the caller uses it.
    // The caller owes a Dereference; on failure there is none and the outputs are untouched.
    ++Find(found)->pointerCount;
    *object = found;
    if (remainder) *remainder = rest;
    return STATUS_SUCCESS;
}

NTSTATUS CreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target) {
    std::u16string targetPath = ToU16(target);
    // The target must be an absolute path, but whether it exists is not checked.
    if (targetPath.empty() || targetPath[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> guard(S().lock);
    void* directory;
    std::u16string leaf;
    NTSTATUS status = ParentLocked(ToU16(link), &directory, &leaf);
    if (!NT_SUCCESS(status)) return status;
    void* body = NewLinkLocked(targetPath);
    // The namespace keeps the creator's reference until the link is deleted.
    status = InsertEntryLocked(directory, leaf, body);
    if (!NT_SUCCESS(status)) {
        Header* h = Find(body);
        // Taken apart by hand, because Dereference would take the lock that is held here. The link
        // was never entered in a directory, so there is no name to remove.
        S().headers.erase(body);
        // Destroying a link runs no driver code, so it may happen here.
        ::DeleteSymbolicLink(body);
        std::free(body);
        delete h;
    }
    return status;
}

NTSTATUS DeleteSymbolicLink(const UNICODE_STRING* link) {
    Header* dead;
    void* body;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        std::u16string rest;
        // Opens the link itself when it is the last component; links earlier in the path are still
        // followed.
        NTSTATUS status = ParseLocked(ToU16(link), true, true, &body, &rest);
        if (!NT_SUCCESS(status)) return status;
        Header* h = Find(body);
        if (!rest.empty() || h->type != &g_symbolicLinkType) return STATUS_OBJECT_TYPE_MISMATCH;
        // The name goes at once, even if others still hold references to the link. The drop that
        // follows gives up the creator's reference kept by the namespace.
        UnnameLocked(body, h);
        dead = DropLocked(body, h);
    }
    DestroyDetached(body, dead);
    return STATUS_SUCCESS;
}

bool SymbolicLinkExists(const std::u16string& link) {
    std::lock_guard<std::mutex> guard(S().lock);
    void* body;
    std::u16string rest;
    if (!NT_SUCCESS(ParseLocked(link, true, true, &body, &rest))) return false;
    // A remainder means the walk ended at some object before the end of the path. The link's own
    // target is not looked up.
    return rest.empty() && Find(body)->type == &g_symbolicLinkType;
}

// One entry per object with the number of driver references still held; references of handles and
// of the platform are not counted.
std::vector<ReferenceLeak> OutstandingDriverReferences() {
    std::lock_guard<std::mutex> guard(S().lock);
    std::vector<ReferenceLeak> leaks;
    for (auto& [body, h] : S().headers)
        if (h->driverReferences > 0) leaks.push_back({const_cast<void*>(body), h->type->name, h->driverReferences});
    return leaks;
}

}  // namespace zx::ob

// ---------------------------------------------------------------------------
// The documented routines

using namespace zx::ob;

namespace {
// Generic rights of an event handle in terms of its specific rights.
ACCESS_MASK MapEventAccess(ACCESS_MASK access) {
    // Generic bits are taken out and replaced by what they stand for, so GENERIC_READ alone is
    // stored as STANDARD_RIGHTS_READ | EVENT_QUERY_STATE. Later checks compare specific rights and
    // would not match a generic bit.
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ) mapped |= STANDARD_RIGHTS_READ | EVENT_QUERY_STATE;
    if (access & GENERIC_WRITE) mapped |= STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE;
    if (access & GENERIC_EXECUTE) mapped |= STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE;
    // MAXIMUM_ALLOWED is answered with full access to the event.
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= EVENT_ALL_ACCESS;
    return mapped;
}
}  // namespace

EXTERN_C NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                  KPROCESSOR_MODE AccessMode, PVOID* Object,
                                                  POBJECT_HANDLE_INFORMATION HandleInformation) {
    *Object = nullptr;
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle")) return STATUS_UNSUCCESSFUL;
    std::lock_guard<std::mutex> guard(S().lock);
    Process::Entry* entry = LookupHandleLocked(Handle, AccessMode, nullptr);
    if (!entry) return STATUS_INVALID_HANDLE;
    Header* h = Find(entry->body);
    // Applies to kernel mode as well; a null ObjectType accepts any type.
    if (ObjectType && h->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    // All desired bits must have been granted: with 0x1 granted and 0x3 desired the result is 0x1,
    // so access is denied. Kernel mode skips this check.
    if (AccessMode != KernelMode && (entry->granted & DesiredAccess) != DesiredAccess) return STATUS_ACCESS_DENIED;
    // Both counts rise together, so that the driver's later ObfDereferenceObject finds a reference
    // to give back.
    ++h->pointerCount;
    ++h->driverReferences;
    *Object = entry->body;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = entry->granted;
    }
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                   KPROCESSOR_MODE AccessMode) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(Object);
    if (!h) {
        zx::verifier::Report("OBJECT_NOT_FOUND", "ObReferenceObjectByPointer(%p): not an object", Object);
        return STATUS_INVALID_PARAMETER;
    }
    // The type is what is checked here; unlike a handle, a pointer has no granted rights to
    // compare with.
    if (ObjectType && h->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ++h->pointerCount;
    ++h->driverReferences;
    return STATUS_SUCCESS;
}

EXTERN_C LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
    std::lock_guard<std::mutex> guard(S().lock);
    Header* h = Find(Object);
    if (!h) {
        zx::verifier::Report("OBJECT_NOT_FOUND", "ObReferenceObject(%p): not an object", Object);
        return 0;
    }
    ++h->driverReferences;
    // The value returned also includes the references of handles and of the platform.
    return ++h->pointerCount;
}

EXTERN_C LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
    Header* dead;
    LONG_PTR remaining;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        Header* h = Find(Object);
        if (!h) {
            zx::verifier::Report("OBJECT_NOT_FOUND", "ObDereferenceObject(%p): not an object (or already deleted)",
                                 Object);
            return 0;
        }
        if (h->driverReferences == 0) {
            // The references left belong to handles or to the platform; taking
            // one of them would delete the object under its owners.
            zx::verifier::Report("OBJECT_REFERENCE_UNDERFLOW",
                                 "ObDereferenceObject(%p, %s): no reference taken by a driver is left", Object,
                                 h->type->name);
            return h->pointerCount;
        }
        --h->driverReferences;
        // Worked out before the drop, because DestroyDetached deletes the header when this was the
        // last reference. A count of 3 returns 2, and the last reference returns 0.
        remaining = h->pointerCount - 1;
        dead = DropLocked(Object, h);
    }
    DestroyDetached(Object, dead);
    return remaining;
}

EXTERN_C NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose")) return STATUS_UNSUCCESSFUL;
    // Kernel mode lets the caller close kernel handles as well as those of the current process.
    return CloseHandle(Handle, KernelMode);
}

// The event lives in the object body. It is named before it gets a handle, so a name that is
// already taken fails the call and no handle is made; an existing event is not opened instead.
EXTERN_C NTSTATUS NTAPI ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                                      BOOLEAN InitialState) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateEvent")) return STATUS_UNSUCCESSFUL;
    void* body = CreateObject(&g_eventType, sizeof(KEVENT));
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeEvent(static_cast<PKEVENT>(body), EventType, InitialState);
    if (ObjectAttributes && ObjectAttributes->ObjectName) {
        NTSTATUS status = InsertName(body, ObjectAttributes->ObjectName);
        if (!NT_SUCCESS(status)) {
            // Drops the creation reference, the only one so far, which deletes the event.
            Dereference(body);
            return status;
        }
    }
    bool kernel = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    NTSTATUS status = InsertHandle(body, MapEventAccess(DesiredAccess), kernel, EventHandle);
    // The creation reference is no longer needed: after success the handle's own reference keeps
    // the event alive until it is closed, and after a failure this deletes the event.
    Dereference(body);
    return status;
}
