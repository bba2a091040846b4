// Resources: modules whose resources come from the .res file that windres
// makes (-O res), the resource calls over them, strings, icons and cursors,
// and the machine's user-interface language.
//
// Language choice. FindResourceW, LoadStringW, LoadIconW and the dialog
// calls pick, among the languages a resource exists in: the user-interface
// language itself, then its primary language with the neutral sublanguage,
// then the neutral language (0), then English (United States, 0x0409),
// then the first one in the file. FindResourceExW with language 0 makes the
// same choice; with any other language it finds that language only.
//
// A .res file is a sequence of entries, each a header (data size, header
// size, type and name as an ordinal or a string, DWORD alignment, data
// version, memory flags, language, version, characteristics) followed by the
// data, DWORD aligned. Names compare without regard to case.
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "win32_private.h"
#include "window_system.h"
#include "zx/windows_ui.h"

using namespace zx::win32::ui;
using zx::win32::detail::FailWithError;

namespace {

std::atomic<LANGID> g_language{zx::win32::kDefaultUserInterfaceLanguage};

struct Id {
    WORD ordinal = 0;
    std::u16string name;  // upper case
    bool operator==(const Id& other) const { return ordinal == other.ordinal && name == other.name; }
};

std::u16string Upper(std::u16string text) {
    for (auto& c : text)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return text;
}

Id IdOf(LPCWSTR nameOrOrdinal) {
    if (IS_INTRESOURCE(nameOrOrdinal)) return Id{WORD(reinterpret_cast<ULONG_PTR>(nameOrOrdinal)), {}};
    std::u16string name = Text(nameOrOrdinal);
    // "#123" names the ordinal 123, as documented.
    if (name.size() > 1 && name[0] == u'#') {
        unsigned value = 0;
        for (size_t i = 1; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i)
            value = value * 10 + unsigned(name[i] - u'0');
        return Id{WORD(value), {}};
    }
    return Id{0, Upper(name)};
}

struct Entry {
    Id type;
    Id name;
    WORD language;
    const BYTE* data;
    DWORD size;
};

struct Module {
    std::string path;
    std::vector<BYTE> bytes;
    std::vector<Entry> entries;
};

struct Icon {
    int width;
    int height;
};

std::mutex g_lock;
std::vector<std::unique_ptr<Module>> g_modules;
std::map<std::pair<const void*, const BYTE*>, std::unique_ptr<Icon>> g_icons;
std::map<WORD, std::unique_ptr<Icon>> g_systemIcons;

Module* ModuleOf(HMODULE handle) {
    for (auto& m : g_modules)
        if (reinterpret_cast<HMODULE>(m.get()) == handle) return m.get();
    return nullptr;
}

template <typename T>
bool ReadAt(const std::vector<BYTE>& bytes, size_t offset, size_t limit, T* value) {
    if (offset > limit || limit - offset < sizeof(T)) return false;
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

bool ReadId(const std::vector<BYTE>& bytes, size_t* offset, size_t limit, Id* id) {
    WORD first;
    if (!ReadAt(bytes, *offset, limit, &first)) return false;
    if (first == 0xFFFF) {
        *offset += 2;
        if (!ReadAt(bytes, *offset, limit, &id->ordinal)) return false;
        *offset += 2;
        return true;
    }
    std::u16string name;
    for (;;) {
        WORD c;
        if (!ReadAt(bytes, *offset, limit, &c)) return false;
        *offset += 2;
        if (!c) break;
        name.push_back(char16_t(c));
    }
    id->name = Upper(name);
    return true;
}

bool Parse(Module* module) {
    const std::vector<BYTE>& bytes = module->bytes;
    size_t offset = 0;
    while (offset < bytes.size()) {
        DWORD dataSize, headerSize;
        if (!ReadAt(bytes, offset, bytes.size(), &dataSize) || !ReadAt(bytes, offset + 4, bytes.size(), &headerSize))
            return false;
        if (headerSize < 16 || headerSize > bytes.size() - offset || dataSize > bytes.size() - offset - headerSize)
            return false;
        const size_t headerEnd = offset + headerSize;
        size_t at = offset + 8;
        Entry entry;
        if (!ReadId(bytes, &at, headerEnd, &entry.type) || !ReadId(bytes, &at, headerEnd, &entry.name)) return false;
        at = (at + 3) & ~size_t(3);
        // Data version (4) and memory flags (2) come before the language.
        if (!ReadAt(bytes, at + 6, headerEnd, &entry.language)) return false;
        entry.data = bytes.data() + headerEnd;
        entry.size = dataSize;
        // The file starts with an empty entry that marks it as 32-bit.
        if (!(dataSize == 0 && entry.type.ordinal == 0 && entry.type.name.empty()))
            module->entries.push_back(entry);
        offset = (headerEnd + dataSize + 3) & ~size_t(3);
    }
    return true;
}

// The entry of the type and name in the language the rule chooses; with
// exactLanguage only in that one.
const Entry* Choose(const Module* module, const Id& type, const Id& name, const LANGID* exactLanguage,
                    DWORD* error) {
    std::vector<const Entry*> candidates;
    bool typeFound = false;
    for (const Entry& e : module->entries) {
        if (!(e.type == type)) continue;
        typeFound = true;
        if (e.name == name) candidates.push_back(&e);
    }
    if (candidates.empty()) {
        *error = typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
        return nullptr;
    }
    auto in = [&](LANGID language) -> const Entry* {
        for (const Entry* e : candidates)
            if (e->language == language) return e;
        return nullptr;
    };
    if (exactLanguage) {
        if (const Entry* e = in(*exactLanguage)) return e;
        *error = ERROR_RESOURCE_LANG_NOT_FOUND;
        return nullptr;
    }
    const LANGID ui = g_language.load();
    for (LANGID language : {ui, LANGID(MAKELANGID(PRIMARYLANGID(ui), SUBLANG_NEUTRAL)),
                            LANGID(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)),
                            LANGID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US))})
        if (const Entry* e = in(language)) return e;
    return candidates.front();
}

const Entry* Lookup(HMODULE handle, LPCWSTR type, LPCWSTR name, const LANGID* exactLanguage) {
    // No module is the running program's, asked before the lock: the
    // program table's lock comes first.
    if (!handle) handle = GetModuleHandleW(nullptr);
    std::lock_guard<std::mutex> guard(g_lock);
    Module* module = ModuleOf(handle);
    if (!module) {
        FailWithError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    const Entry* entry = Choose(module, IdOf(type), IdOf(name), exactLanguage, &error);
    if (!entry) FailWithError(error);
    return entry;
}

bool IsEntry(const void* pointer) {
    for (auto& m : g_modules)
        for (const Entry& e : m->entries)
            if (&e == pointer) return true;
    return false;
}

// Icons and cursors: the group's entry of the system's icon size (or the
// first), then the image it names. Repeated loads give the same handle.
HICON LoadImageResource(HINSTANCE instance, LPCWSTR name, LPCWSTR groupType, bool cursor) {
    if (!instance) {
        // The system's own icons and cursors.
        if (!IS_INTRESOURCE(name)) {
            FailWithError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        const WORD id = WORD(reinterpret_cast<ULONG_PTR>(name));
        if (id < 32512 || id > 32650) {
            FailWithError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        auto& slot = g_systemIcons[WORD(id + (cursor ? 0x1000 : 0))];
        if (!slot) slot = std::make_unique<Icon>(Icon{32, 32});
        return reinterpret_cast<HICON>(slot.get());
    }
    const Entry* group = Lookup(instance, groupType, name, nullptr);
    if (!group) return nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    auto& slot = g_icons[{instance, group->data}];
    if (slot) return reinterpret_cast<HICON>(slot.get());
    WORD count = 0;
    if (group->size < 6 || (std::memcpy(&count, group->data + 4, 2), count == 0) ||
        group->size < 6 + size_t(count) * 14) {
        g_icons.erase({instance, group->data});
        FailWithError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const int wanted = GetSystemMetrics(SM_CXICON);
    size_t chosen = 0;
    int width = 0, height = 0;
    for (size_t i = 0; i < count; ++i) {
        const BYTE* e = group->data + 6 + i * 14;
        WORD w16, h16;
        std::memcpy(&w16, e, 2);
        std::memcpy(&h16, e + 2, 2);
        const int w = cursor ? w16 : (e[0] ? e[0] : 256);
        const int h = cursor ? h16 / 2 : (e[1] ? e[1] : 256);
        if (i == 0 || w == wanted) {
            chosen = i;
            width = w;
            height = h;
            if (w == wanted) break;
        }
    }
    WORD imageId;
    std::memcpy(&imageId, group->data + 6 + chosen * 14 + 12, 2);
    Module* module = ModuleOf(instance);
    DWORD error = ERROR_SUCCESS;
    const Id imageType{WORD(cursor ? 1 : 3), {}};
    if (!Choose(module, imageType, Id{imageId, {}}, nullptr, &error)) {
        g_icons.erase({instance, group->data});
        FailWithError(error);
        return nullptr;
    }
    slot = std::make_unique<Icon>(Icon{width, height});
    return reinterpret_cast<HICON>(slot.get());
}

}  // namespace

namespace zx::win32 {

void SetUserInterfaceLanguage(LANGID language) { g_language = language; }
LANGID UserInterfaceLanguage() { return g_language.load(); }

HMODULE LoadResourceModule(const std::string& resourceFile) {
    std::ifstream in(resourceFile, std::ios::binary);
    if (!in) {
        FailWithError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto module = std::make_unique<Module>();
    module->path = resourceFile;
    module->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!Parse(module.get())) {
        FailWithError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_modules.push_back(std::move(module));
    return reinterpret_cast<HMODULE>(g_modules.back().get());
}

}  // namespace zx::win32

namespace zx::win32::ui {

bool FindResourceBytes(HMODULE module, LPCWSTR type, LPCWSTR name, const BYTE** data, DWORD* size) {
    const Entry* entry = Lookup(module, type, name, nullptr);
    if (!entry) return false;
    *data = entry->data;
    *size = entry->size;
    return true;
}

bool IsIcon(HICON icon) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [key, value] : g_icons)
        if (reinterpret_cast<HICON>(value.get()) == icon) return true;
    for (auto& [key, value] : g_systemIcons)
        if (reinterpret_cast<HICON>(value.get()) == icon) return true;
    return false;
}

}  // namespace zx::win32::ui

// ---------------------------------------------------------------------------

EXTERN_C LANGID WINAPI GetUserDefaultUILanguage(void) { return g_language.load(); }
EXTERN_C LANGID WINAPI GetSystemDefaultUILanguage(void) { return g_language.load(); }
EXTERN_C LANGID WINAPI GetThreadUILanguage(void) { return g_language.load(); }

EXTERN_C HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    return reinterpret_cast<HRSRC>(const_cast<Entry*>(Lookup(hModule, lpType, lpName, nullptr)));
}

EXTERN_C HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    const LANGID language = wLanguage;
    return reinterpret_cast<HRSRC>(
        const_cast<Entry*>(Lookup(hModule, lpType, lpName, language == 0 ? nullptr : &language)));
}

EXTERN_C HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!IsEntry(hResInfo)) {
        FailWithError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(const_cast<BYTE*>(reinterpret_cast<const Entry*>(hResInfo)->data));
}

// The loaded resource is its data, which stays where it is for the life of
// the module.
EXTERN_C LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }
EXTERN_C BOOL WINAPI FreeResource(HGLOBAL hResData) { return FALSE; }

EXTERN_C DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!IsEntry(hResInfo)) {
        FailWithError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return reinterpret_cast<const Entry*>(hResInfo)->size;
}

// Strings are stored sixteen to an RT_STRING block: block n + 1 holds the
// strings 16n to 16n + 15, each a length and that many characters.
EXTERN_C int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Entry* block = Lookup(hInstance, RT_STRING, MAKEINTRESOURCEW((uID >> 4) + 1), nullptr);
    const BYTE* text = nullptr;
    WORD length = 0;
    if (block) {
        size_t offset = 0;
        for (UINT i = 0; i <= (uID & 15); ++i) {
            if (offset + 2 > block->size) {
                length = 0;
                break;
            }
            std::memcpy(&length, block->data + offset, 2);
            if (offset + 2 + size_t(length) * 2 > block->size) {
                length = 0;
                break;
            }
            text = block->data + offset + 2;
            offset += 2 + size_t(length) * 2;
        }
    }
    if (cchBufferMax == 0) {
        // The read-only text in the resource, not terminated.
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = length ? reinterpret_cast<LPCWSTR>(text) : nullptr;
        return length;
    }
    const int copied = std::min<int>(length, cchBufferMax - 1);
    if (copied > 0) std::memcpy(lpBuffer, text, size_t(copied) * 2);
    lpBuffer[std::max(copied, 0)] = 0;
    if (!length && block) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return std::max(copied, 0);
}

EXTERN_C HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    return LoadImageResource(hInstance, lpIconName, RT_GROUP_ICON, false);
}

EXTERN_C HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    return LoadImageResource(hInstance, lpCursorName, RT_GROUP_CURSOR, true);
}

// Icons from LoadIconW are shared: destroying one leaves it usable.
EXTERN_C BOOL WINAPI DestroyIcon(HICON hIcon) {
    if (!IsIcon(hIcon)) return FailWithError(ERROR_INVALID_ICON_HANDLE);
    return TRUE;
}
