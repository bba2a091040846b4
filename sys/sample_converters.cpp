#include "sample_converters.h"

namespace {

// The bus's device frames carry two 3-byte samples, and the clients that
// occur are mono or stereo interleaved. Those layouts get loops with the
// distances fixed at compile time, which the compiler can turn into vector
// code; any other layout takes the same loop with run-time distances.
constexpr ULONG DeviceFrameBytes = 6;

// Samples are assembled from bytes: client buffers carry no alignment
// promise, and the byte order is the buffer's, not the host's.
inline LONG Load24(const UCHAR* p) {
    ULONG v = ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16;
    return LONG(v << 8) >> 8;
}

inline LONG Load16(const UCHAR* p) { return SHORT(USHORT(ULONG(p[0]) | ULONG(p[1]) << 8)); }

inline LONG Load32(const UCHAR* p) {
    return LONG(ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24);
}

inline void Store16(UCHAR* p, LONG v) {
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
}

inline void Store24(UCHAR* p, LONG v) {
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v >> 16);
}

inline void Store32(UCHAR* p, LONG v) {
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v >> 16);
    p[3] = UCHAR(v >> 24);
}

// The client sample for device sample s is a choice of its bytes: the top
// byte with the sign bit flipped (s >> 16, plus 128), the top two (s >> 8),
// all three, or all three above a zero byte (s x 256).
template <ULONG Width>
inline void CopySample(UCHAR* __restrict b, const UCHAR* __restrict d) {
    if constexpr (Width == 1) {
        b[0] = UCHAR(d[2] ^ 0x80);
    } else if constexpr (Width == 2) {
        b[0] = d[1];
        b[1] = d[2];
    } else if constexpr (Width == 3) {
        b[0] = d[0];
        b[1] = d[1];
        b[2] = d[2];
    } else {
        b[0] = 0;
        b[1] = d[0];
        b[2] = d[1];
        b[3] = d[2];
    }
}

// Both values are taken signed at the client's width; the shift halves
// toward minus infinity. At width 4 the sum of two full-scale values needs
// 33 bits.
template <ULONG Width>
inline void AverageSample(UCHAR* __restrict b, const UCHAR* __restrict d) {
    LONG s = Load24(d);
    if constexpr (Width == 1) {
        b[0] = UCHAR((((LONG(b[0]) - 128) + (s >> 16)) >> 1) + 128);
    } else if constexpr (Width == 2) {
        Store16(b, (Load16(b) + (s >> 8)) >> 1);
    } else if constexpr (Width == 3) {
        Store24(b, (Load24(b) + s) >> 1);
    } else {
        Store32(b, LONG((LONGLONG(Load32(b)) + LONGLONG(s) * 256) >> 1));
    }
}

template <ULONG Width>
inline LONG BufferValue(const UCHAR* p) {
    if constexpr (Width == 1) {
        return (LONG(p[0]) - 128) * 65536;
    } else if constexpr (Width == 2) {
        return Load16(p) * 256;
    } else if constexpr (Width == 3) {
        return Load24(p);
    } else {
        return Load32(p) >> 8;
    }
}

// One run of samples that does not cross the buffer's end. Stride and Step
// of 0 mean the distances given at run time.
template <ULONG Width, bool Average, ULONG Stride, ULONG Step>
void CaptureRun(UCHAR* __restrict at, const UCHAR* __restrict device, ULONG n, ULONG stride, ULONG step) {
    const SIZE_T bufferStep = Stride ? Stride : stride;
    const SIZE_T deviceStep = Step ? Step : step;
    for (SIZE_T i = 0; i < n; i++) {
        if constexpr (Average)
            AverageSample<Width>(at + i * bufferStep, device + i * deviceStep);
        else
            CopySample<Width>(at + i * bufferStep, device + i * deviceStep);
    }
}

// Additions wrap instead of overflowing: the bus clamps the mix afterwards,
// and a sum out of range must not be undefined on the way there.
template <ULONG Width, bool Add, ULONG Stride>
void PlaybackRun(LONG* __restrict accumulator, const UCHAR* __restrict at, ULONG n, ULONG stride) {
    const SIZE_T bufferStep = Stride ? Stride : stride;
    for (SIZE_T i = 0; i < n; i++) {
        LONG v = BufferValue<Width>(at + i * bufferStep);
        if constexpr (Add)
            accumulator[i] = LONG(ULONG(accumulator[i]) + ULONG(v));
        else
            accumulator[i] = v;
    }
}

using CaptureRunFn = void (*)(UCHAR*, const UCHAR*, ULONG, ULONG, ULONG);
using PlaybackRunFn = void (*)(LONG*, const UCHAR*, ULONG, ULONG);

template <ULONG Width, bool Average>
CaptureRunFn SelectCaptureRun(ULONG stride, ULONG step) {
    if (step == DeviceFrameBytes && stride == 2 * Width) return CaptureRun<Width, Average, 2 * Width, DeviceFrameBytes>;
    if (step == DeviceFrameBytes && stride == Width) return CaptureRun<Width, Average, Width, DeviceFrameBytes>;
    return CaptureRun<Width, Average, 0, 0>;
}

template <bool Average>
CaptureRunFn SelectCaptureRun(ULONG width, ULONG stride, ULONG step) {
    switch (width) {
    case 1: return SelectCaptureRun<1, Average>(stride, step);
    case 2: return SelectCaptureRun<2, Average>(stride, step);
    case 3: return SelectCaptureRun<3, Average>(stride, step);
    case 4: return SelectCaptureRun<4, Average>(stride, step);
    default: return nullptr;
    }
}

template <ULONG Width, bool Add>
PlaybackRunFn SelectPlaybackRun(ULONG stride) {
    if (stride == 2 * Width) return PlaybackRun<Width, Add, 2 * Width>;
    if (stride == Width) return PlaybackRun<Width, Add, Width>;
    return PlaybackRun<Width, Add, 0>;
}

template <bool Add>
PlaybackRunFn SelectPlaybackRun(ULONG width, ULONG stride) {
    switch (width) {
    case 1: return SelectPlaybackRun<1, Add>(stride);
    case 2: return SelectPlaybackRun<2, Add>(stride);
    case 3: return SelectPlaybackRun<3, Add>(stride);
    case 4: return SelectPlaybackRun<4, Add>(stride);
    default: return nullptr;
    }
}

// Splits count samples into runs that end where the cursor reaches or passes
// the end address, hands each run (its address, the samples done before it
// and its length) to run, and returns the cursor after the last sample. This
// is the per-sample rule (advance by the stride, restart at the first address
// at or past the end) without a test per sample. A cursor already at or past
// the end takes one sample there before it restarts, as that rule does.
template <class Byte, class Run>
Byte* WalkRuns(Byte* first, Byte* end, Byte* cursor, ULONG count, ULONG stride, Run run) {
    ULONG done = 0;
    while (done < count) {
        ULONG n = count - done;
        ULONG wraps = 1;
        if (cursor < end) {
            if (stride == 0) {
                wraps = 0;
            } else {
                SIZE_T fit = (SIZE_T(end - cursor) + stride - 1) / stride;
                if (fit > n)
                    wraps = 0;
                else
                    n = ULONG(fit);
            }
        } else {
            n = 1;
        }
        run(cursor, done, n);
        done += n;
        cursor = wraps ? first : cursor + SIZE_T(n) * stride;
    }
    return cursor;
}

template <bool Average>
void Capture(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count, ULONG stride, ULONG width,
             ULONG deviceStep) {
    CaptureRunFn convert = SelectCaptureRun<Average>(width, stride, deviceStep);
    if (!convert) return;
    *cursor = WalkRuns(first, end, *cursor, count, stride, [&](PUCHAR at, ULONG done, ULONG n) {
        convert(at, device + SIZE_T(done) * deviceStep, n, stride, deviceStep);
    });
}

template <bool Add>
void Playback(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator, ULONG count,
              ULONG stride, ULONG width) {
    PlaybackRunFn convert = SelectPlaybackRun<Add>(width, stride);
    if (!convert) return;
    WalkRuns(first, end, cursor, count, stride,
             [&](const UCHAR* at, ULONG done, ULONG n) { convert(accumulator + done, at, n, stride); });
}

}  // namespace

void CopyDevice24ToBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count, ULONG stride,
                          ULONG width, ULONG deviceStep) {
    Capture<false>(first, end, cursor, device, count, stride, width, deviceStep);
}

void AverageDevice24IntoBuffer(PUCHAR first, PUCHAR end, PUCHAR* cursor, const UCHAR* device, ULONG count,
                               ULONG stride, ULONG width, ULONG deviceStep) {
    Capture<true>(first, end, cursor, device, count, stride, width, deviceStep);
}

void ReadBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator, ULONG count,
                       ULONG stride, ULONG width) {
    Playback<false>(first, end, cursor, accumulator, count, stride, width);
}

void AddBufferToInt32(const UCHAR* first, const UCHAR* end, const UCHAR* cursor, LONG* accumulator, ULONG count,
                      ULONG stride, ULONG width) {
    Playback<true>(first, end, cursor, accumulator, count, stride, width);
}
