// What the fuzz targets on the simulated machine share: a reader of the
// fuzzer's bytes, and the end of every input, where anything the platform's
// checks recorded stops the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <windows.h>

namespace zx::machine {
class Machine;
}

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

// The machine time and registry as a test starts them, and the driver loaded.
void LoadDriver(zx::machine::Machine& machine);

// A caller that waits for an overlapped request as long as the clock lets
// the driver answer (32 ms of machine time), then cancels it and waits for
// its end.
void WaitOrCancel(HANDLE handle, OVERLAPPED* overlapped);

// One input: a Run (set up by its constructor, checked by its destructor)
// takes up to 64 steps decoded from the bytes.
template <class Run>
int RunSteps(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    Run run;
    for (int steps = 0; steps < 64 && !in.Empty(); steps++) run.Step(in);
    return 0;
}

}  // namespace zx::fuzz
