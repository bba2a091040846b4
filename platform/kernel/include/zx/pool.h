// Pool accounting: every block from ExAllocatePool* is tracked with its tag,
// pool type and the return address of its allocator, for the leak report at
// driver unload.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zx::pool {

struct Block {
    void* address;
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    void* caller;  // return address of the ExAllocatePool* call
    uint64_t sequence;
};

// The sequence number the next allocation will get: take it before an
// operation and pass it to Outstanding afterwards to see what the operation
// left allocated.
uint64_t NextSequence();

// Blocks not yet freed whose sequence is >= sinceSequence, oldest first. The
// guard bytes in front of and behind each block are checked on the way; an
// underrun or overrun is reported once per block as POOL_CORRUPTION_GUARD.
std::vector<Block> Outstanding(uint64_t sinceSequence = 0);

// One line for a report: address, size, tag as Windows shows it (the bytes in
// memory order, so a tag written 'rCcP' in source shows "PcCr"), pool type,
// sequence and the allocator's symbol when it can be resolved.
std::string Describe(const Block& block);

// The tag as the four characters Windows shows (non-printable bytes as '.').
std::string TagText(ULONG tag);

// Pattern that fills a fresh block (drivers must not rely on zeroed pool) and
// the one that overwrites a block when it is freed.
constexpr unsigned char kAllocatedFill = 0xC5;
constexpr unsigned char kFreedFill = 0xDF;

}  // namespace zx::pool
