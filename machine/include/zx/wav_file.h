// WAV files for the Windows audio client, read and written with libsndfile:
// interleaved stereo PCM converted to and from the bytes of a pin's format
// (16, 24 or 32-bit little-endian containers).
#pragma once

#include <windows.h>

#include <mmreg.h>

#include <string>
#include <vector>

namespace zx::audio {

// Reads the file's frames into the format's container; the file's channel
// count must equal the format's. Its rate is returned in *fileRate (the
// caller decides whether a different rate is acceptable). False with a
// message on failure.
bool ReadWav(const std::string& path, const WAVEFORMATEX& format, std::vector<UCHAR>* bytes, ULONG* fileRate,
             std::string* error);
// Writes the bytes as a PCM WAV file of the format's rate, channels and bits.
bool WriteWav(const std::string& path, const WAVEFORMATEX& format, const std::vector<UCHAR>& bytes,
              std::string* error);

}  // namespace zx::audio
