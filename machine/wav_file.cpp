#include "zx/wav_file.h"

#include <sndfile.h>

namespace zx::audio {
namespace {

int SubtypeOf(USHORT bits) {
    switch (bits) {
    case 16:
        return SF_FORMAT_PCM_16;
    case 24:
        return SF_FORMAT_PCM_24;
    default:
        return SF_FORMAT_PCM_32;
    }
}

// libsndfile's int samples are full-scale 32-bit; containers take their top
// bytes.
void PutSample(UCHAR* to, int32_t sample, int bytes) {
    uint32_t v = uint32_t(sample) >> (8 * (4 - bytes));
    for (int b = 0; b < bytes; b++) to[b] = UCHAR(v >> (8 * b));
}

int32_t GetSample(const UCHAR* from, int bytes) {
    uint32_t v = 0;
    for (int b = 0; b < bytes; b++) v |= uint32_t(from[b]) << (8 * (b + 4 - bytes));
    return int32_t(v);
}

}  // namespace

bool ReadWav(const std::string& path, const WAVEFORMATEX& format, std::vector<UCHAR>* bytes, ULONG* fileRate,
             std::string* error) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = sf_strerror(nullptr);
        return false;
    }
    if (info.channels != format.nChannels) {
        *error = "the file has " + std::to_string(info.channels) + " channels, the pin " +
                 std::to_string(format.nChannels);
        sf_close(file);
        return false;
    }
    *fileRate = ULONG(info.samplerate);
    std::vector<int32_t> samples(size_t(info.frames) * size_t(info.channels));
    sf_count_t frames = sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    const int width = format.wBitsPerSample / 8;
    bytes->assign(size_t(frames) * format.nBlockAlign, 0);
    for (size_t i = 0; i < size_t(frames) * size_t(info.channels); i++)
        PutSample(bytes->data() + i * size_t(width), samples[i], width);
    return true;
}

bool WriteWav(const std::string& path, const WAVEFORMATEX& format, const std::vector<UCHAR>& bytes,
              std::string* error) {
    SF_INFO info = {};
    info.samplerate = int(format.nSamplesPerSec);
    info.channels = format.nChannels;
    info.format = SF_FORMAT_WAV | SubtypeOf(format.wBitsPerSample);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        *error = sf_strerror(nullptr);
        return false;
    }
    const int width = format.wBitsPerSample / 8;
    const size_t frames = bytes.size() / format.nBlockAlign;
    std::vector<int32_t> samples(frames * format.nChannels);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = GetSample(bytes.data() + i * size_t(width), width);
    sf_count_t written = sf_writef_int(file, samples.data(), sf_count_t(frames));
    sf_close(file);
    if (written != sf_count_t(frames)) {
        *error = "short write";
        return false;
    }
    return true;
}

}  // namespace zx::audio
