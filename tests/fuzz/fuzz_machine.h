// What the fuzz targets on the simulated machine share: a reader of the
// fuzzer's bytes, and the end of every input, where anything the platform's
// checks recorded stops the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zx::fuzz {

// Takes values off the front of the fuzzer's bytes; past the end every value
// is zero, so every input decodes to some sequence.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return uint16_t(U8() | U8() << 8); }
    uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
    // Up to `count` bytes into `out`, zero-filled past the end.
    void Fill(void* out, size_t count) {
        if (!count) return;
        size_t n = count < size_ - at_ ? count : (at_ < size_ ? size_ - at_ : 0);
        if (n) memcpy(out, data_ + at_, n);
        if (count > n) memset(static_cast<uint8_t*>(out) + n, 0, count - n);
        at_ += n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Prints every violation the platform recorded and aborts when there is one,
// so that libFuzzer keeps the input.
void FailOnViolations(const char* when);

}  // namespace zx::fuzz
