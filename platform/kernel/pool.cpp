// Pool: every block is tracked with its tag, type and allocator, filled with a
// pattern when allocated and when freed, and framed by guard bytes in front
// and behind that are checked when it is freed and when the blocks are
// counted. A block freed while a set timer or a queued DPC lies in it is the
// bug check TIMER_OR_DPC_INVALID on Windows.
#include "zx/pool.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "zx/fault_injection.h"
#include "zx/irql.h"
#include "zx/ke.h"
#include "zx/verifier.h"

namespace zx::pool {
namespace {

constexpr size_t kGuardSize = 16;
constexpr unsigned char kGuardByte = 0xA7;
constexpr ULONG kUntagged = 'enoN';  // ExAllocatePool's blocks show as "None"

struct Record {
    Block block;
    bool guardReported = false;
};

std::mutex g_lock;
std::map<uintptr_t, Record> g_blocks;
uint64_t g_nextSequence = 1;

bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0 && type != NonPagedPoolNx; }

const char* TypeName(POOL_TYPE type) { return IsPaged(type) ? "PagedPool" : "NonPagedPool"; }

bool GuardIntact(const unsigned char* guard) {
    for (size_t i = 0; i < kGuardSize; ++i)
        if (guard[i] != kGuardByte) return false;
    return true;
}

// Under the lock.
void CheckGuard(Record& record, const char* when) {
    if (record.guardReported) return;
    const auto* start = static_cast<const unsigned char*>(record.block.address);
    const char* where = !GuardIntact(start - kGuardSize)              ? "before the start"
                        : !GuardIntact(start + record.block.size) ? "past the end"
                                                                    : nullptr;
    if (where == nullptr) return;
    record.guardReported = true;
    verifier::Report("POOL_CORRUPTION_GUARD", "%s: bytes written %s of %s", when, where,
                     Describe(record.block).c_str());
}

PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, void* caller, const char* routine) {
    const KIRQL limit = IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL;
    if (!ke::RequireIrqlAtMost(limit, routine)) return nullptr;
    if (faults::ShouldFail(faults::Kind::PoolAllocation)) return nullptr;
    if (size > SIZE_MAX - 2 * kGuardSize) return nullptr;
    auto* base = static_cast<unsigned char*>(malloc(size + 2 * kGuardSize));
    if (base == nullptr) return nullptr;
    unsigned char* memory = base + kGuardSize;
    memset(base, kGuardByte, kGuardSize);
    memset(memory, kAllocatedFill, size);
    memset(memory + size, kGuardByte, kGuardSize);
    std::lock_guard<std::mutex> guard(g_lock);
    Record record{{memory, size, tag, type, caller, g_nextSequence++}};
    g_blocks.emplace(reinterpret_cast<uintptr_t>(memory), record);
    return memory;
}

void Free(PVOID address, ULONG tag, void* caller, const char* routine) {
    std::unique_lock<std::mutex> lock(g_lock);
    auto it = g_blocks.find(reinterpret_cast<uintptr_t>(address));
    if (it == g_blocks.end()) {
        lock.unlock();
        verifier::Report("POOL_FREE_UNKNOWN", "%s(%p) from %p: not a pool block (or freed already)", routine, address,
                         caller);
        return;
    }
    Record record = it->second;
    const KIRQL limit = IsPaged(record.block.type) ? APC_LEVEL : DISPATCH_LEVEL;
    ke::RequireIrqlAtMost(limit, routine);  // reported; the block is freed all the same
    if (tag != 0 && tag != record.block.tag) {
        const std::string given = TagText(tag);
        lock.unlock();
        verifier::Report("POOL_FREE_WRONG_TAG", "%s with tag '%s' of %s", routine, given.c_str(),
                         Describe(record.block).c_str());
        lock.lock();
        it = g_blocks.find(reinterpret_cast<uintptr_t>(address));
        if (it == g_blocks.end()) return;
    }
    CheckGuard(it->second, routine);
    g_blocks.erase(it);
    lock.unlock();
    ke::CheckNoTimerOrDpcIn(record.block.address, record.block.size, routine,
                            [&record] { return Describe(record.block); });
    auto* base = static_cast<unsigned char*>(address) - kGuardSize;
    memset(base, kFreedFill, record.block.size + 2 * kGuardSize);
    free(base);
}

}  // namespace

uint64_t NextSequence() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_nextSequence;
}

std::vector<Block> Outstanding(uint64_t sinceSequence) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Block> blocks;
    for (auto& [address, record] : g_blocks) {
        if (record.block.sequence < sinceSequence) continue;
        CheckGuard(record, "pool accounting");
        blocks.push_back(record.block);
    }
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.sequence < b.sequence; });
    return blocks;
}

std::string TagText(ULONG tag) {
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) text[i] = static_cast<char>(c);
    }
    return text;
}

std::string Describe(const Block& block) {
    std::string caller;
    Dl_info info{};
    if (block.caller != nullptr && dladdr(block.caller, &info) != 0 && info.dli_sname != nullptr) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        caller = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        free(demangled);
        char offset[32];
        snprintf(offset, sizeof(offset), "+%#" PRIxPTR,
                 reinterpret_cast<uintptr_t>(block.caller) - reinterpret_cast<uintptr_t>(info.dli_saddr));
        caller += offset;
    } else {
        char address[32];
        snprintf(address, sizeof(address), "%p", block.caller);
        caller = address;
    }
    char line[512];
    snprintf(line, sizeof(line), "block %p of %zu bytes, tag '%s', %s, #%" PRIu64 ", allocated by %s", block.address,
             block.size, TagText(block.tag).c_str(), TypeName(block.type), block.sequence, caller.c_str());
    return line;
}

}  // namespace zx::pool

EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    if (Tag == 0)
        zx::verifier::Report("POOL_TAG_ZERO", "ExAllocatePoolWithTag of %zu bytes from %p with tag 0",
                             static_cast<size_t>(NumberOfBytes), __builtin_return_address(0));
    return zx::pool::Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0), "ExAllocatePoolWithTag");
}

EXTERN_C PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return zx::pool::Allocate(PoolType, NumberOfBytes, zx::pool::kUntagged, __builtin_return_address(0),
                              "ExAllocatePool");
}

EXTERN_C VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    zx::pool::Free(P, Tag, __builtin_return_address(0), "ExFreePoolWithTag");
}

EXTERN_C VOID NTAPI ExFreePool(PVOID P) { zx::pool::Free(P, 0, __builtin_return_address(0), "ExFreePool"); }
