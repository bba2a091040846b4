// Global memory. A fixed block's handle is its address; a moveable block's
// handle is a separate value that GlobalLock turns into the address, counting
// the locks. As documented, the address is not promised to be aligned beyond
// 8 bytes and GlobalSize may exceed the size asked for: the platform makes
// both visible (the locked address of a moveable block lies 24 bytes past a
// 64-byte boundary, and sizes are rounded up to 16), so code that relies on
// more fails here. Memory that is not zero-initialised holds a fill pattern.
// GlobalFree frees a block even while it is locked, as documented; freeing
// one whose pages a pending direct-I/O request holds locked is reported.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "win32_private.h"
#include "zx/io.h"
#include "zx/verifier.h"
#include "zx/win32.h"

using namespace zx::win32::detail;

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kMisalignment = 24;
constexpr unsigned char kFill = 0xC5;
constexpr DWORD kErrorNotLocked = 158;

struct Block {
    unsigned char* storage = nullptr;
    unsigned char* address = nullptr;
    size_t size = 0;
    bool moveable = false;
    LONG locks = 0;
};

std::mutex g_lock;
std::unordered_map<HGLOBAL, Block> g_blocks;

size_t Rounded(size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

}  // namespace

EXTERN_C HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    if (uFlags & ~UINT(GMEM_MOVEABLE | GMEM_ZEROINIT)) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Block block;
    block.size = Rounded(dwBytes == 0 ? 1 : dwBytes);
    block.moveable = (uFlags & GMEM_MOVEABLE) != 0;
    const size_t span = block.size + 64 + kMisalignment;
    block.storage = static_cast<unsigned char*>(std::malloc(span));
    if (!block.storage) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (block.moveable) {
        const auto base = (reinterpret_cast<uintptr_t>(block.storage) + 63) & ~uintptr_t(63);
        block.address = reinterpret_cast<unsigned char*>(base + kMisalignment);
    } else {
        block.address = block.storage;
    }
    std::memset(block.address, (uFlags & GMEM_ZEROINIT) ? 0 : kFill, block.size);
    HGLOBAL handle = block.moveable ? reinterpret_cast<HGLOBAL>(block.storage + 1) : HGLOBAL(block.address);
    std::lock_guard<std::mutex> guard(g_lock);
    g_blocks[handle] = block;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

namespace {

// Runs `use` on the handle's block under the table's lock; `invalid` is the
// answer for a handle that names no block (ERROR_INVALID_HANDLE).
template <typename Result, typename Use>
Result WithBlock(HGLOBAL hMem, Result invalid, Use use) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_blocks.find(hMem);
    if (it == g_blocks.end()) {
        FailWithError(ERROR_INVALID_HANDLE);
        return invalid;
    }
    return use(it->second);
}

}  // namespace

EXTERN_C LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    return WithBlock(hMem, LPVOID(nullptr), [](Block& block) -> LPVOID {
        if (block.moveable) ++block.locks;
        return block.address;
    });
}

EXTERN_C BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    return WithBlock(hMem, BOOL(FALSE), [](Block& block) -> BOOL {
        if (!block.moveable) return TRUE;
        if (block.locks == 0) return FailWithError(kErrorNotLocked);
        if (--block.locks > 0) return TRUE;
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    });
}

EXTERN_C SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    return WithBlock(hMem, SIZE_T(0), [](Block& block) { return SIZE_T(block.size); });
}

EXTERN_C HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    unsigned char* storage;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_blocks.find(hMem);
        if (it == g_blocks.end()) {
            FailWithError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        storage = it->second.storage;
        // The pages of a buffer lent to a pending direct-I/O request stay
        // locked for the driver, which goes on writing them: freeing the
        // block hands them to the next allocation.
        if (zx::io::PagesLockedWithin(it->second.address, it->second.size)) {
            zx::verifier::Report("MEMORY_FREED_WHILE_LOCKED_FOR_IO",
                                 "GlobalFree(%p) while a pending request holds pages of the block locked", hMem);
            return hMem;
        }
        g_blocks.erase(it);
    }
    std::free(storage);
    return nullptr;
}
