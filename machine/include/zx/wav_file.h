// WAV files for the Windows audio client, read and written with libsndfile:
// interleaved stereo PCM converted to and from the bytes of a pin's format
// (16, 24 or 32-bit little-endian containers).
#pragma once

#include <windows.h>

#include <mmreg.h>

#include <string>
#include <vector>

namespace zx::audio {

// What a file held, beside its frames.
struct WavInfo {
    ULONG rate = 0;
    size_t frames = 0;          // frames read
    size_t promisedFrames = 0;  // frames its header announces (more when it was cut short)
    // Significant bits of its samples: the fewest top bits of a 32-bit
    // sample that hold every sample exactly (0 when every sample is 0).
    int precisionBits = 0;
    bool Silent() const { return precisionBits == 0; }
    bool Truncated() const { return promisedFrames > frames; }
};

// Reads the file's frames into the format's container (keeping the top
// bits of each sample); the file's channel count must equal the format's.
// Its rate and the rest go to *info (the caller decides what is
// acceptable). False with a message when the file cannot be read.
bool ReadWav(const std::string& path, const WAVEFORMATEX& format, std::vector<UCHAR>* bytes, WavInfo* info,
             std::string* error);
// Writes the bytes as a WAV file of the format's rate, channels and bits:
// WAVE_FORMAT_PCM, or for WAVE_FORMAT_EXTENSIBLE the extensible format with
// `validBits` valid bits per sample. The file appears whole or not at all:
// it is written beside its final name and renamed once complete. False with
// the cause otherwise.
bool WriteWav(const std::string& path, const WAVEFORMATEX& format, USHORT validBits, const std::vector<UCHAR>& bytes,
              std::string* error);

}  // namespace zx::audio
