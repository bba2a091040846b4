#include "zx/wav_file.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// libsndfile reads a WAV file whose data chunk runs past the end of the file
// as far as it goes, and notes the length the header gave in its log as
// "data : <header> (should be <actual>)".
size_t PromisedFrames(SNDFILE* file, const SF_INFO& info) {
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof(log));
    for (const char* line = log; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
        unsigned long long header = 0, actual = 0;
        if (sscanf(line, "data : %llu (should be %llu)", &header, &actual) == 2 && header > actual && actual > 0)
            return size_t(double(info.frames) * double(header) / double(actual) + 0.5);
    }
    return size_t(info.frames);
}

// libsndfile writes the extensible format with every bit of the container
// valid; a 32-bit container that carries 24 bits says so in the format
// chunk's wValidBitsPerSample.
bool SetValidBits(const std::string& path, USHORT validBits, std::string* error) {
    FILE* f = fopen(path.c_str(), "r+b");
    UCHAR head[40];
    bool ok = f && fread(head, 1, sizeof(head), f) == sizeof(head) && memcmp(head, "RIFF", 4) == 0 &&
              memcmp(head + 8, "WAVEfmt ", 8) == 0 && head[20] == 0xFE && head[21] == 0xFF;
    const UCHAR bits[2] = {UCHAR(validBits), UCHAR(validBits >> 8)};
    ok = ok && fseek(f, 38, SEEK_SET) == 0 && fwrite(bits, 1, 2, f) == 2;
    if (f && fclose(f) != 0) ok = false;
    if (!ok) *error = std::string("could not set the valid bits: ") + (errno ? strerror(errno) : "unexpected header");
    return ok;
}

}  // namespace

bool ReadWav(const std::string& path, const WAVEFORMATEX& format, std::vector<UCHAR>* bytes, WavInfo* info,
             std::string* error) {
    SF_INFO sf = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sf);
    if (!file) {
        *error = sf_strerror(nullptr);
        return false;
    }
    if (sf.channels != format.nChannels) {
        *error =
            "the file has " + std::to_string(sf.channels) + " channel(s), the pin " + std::to_string(format.nChannels);
        sf_close(file);
        return false;
    }
    *info = {};
    info->rate = ULONG(sf.samplerate);
    info->promisedFrames = PromisedFrames(file, sf);
    std::vector<int32_t> samples(size_t(sf.frames) * size_t(sf.channels));
    sf_count_t frames = sf_readf_int(file, samples.data(), sf.frames);
    sf_close(file);
    if (frames < 0) frames = 0;
    info->frames = size_t(frames);
    const int width = format.wBitsPerSample / 8;
    bytes->assign(size_t(frames) * format.nBlockAlign, 0);
    uint32_t used = 0;
    for (size_t i = 0; i < size_t(frames) * size_t(sf.channels); i++) {
        used |= uint32_t(samples[i]);
        PutSample(bytes->data() + i * size_t(width), samples[i], width);
    }
    // The lowest bit any sample uses decides how many top bits hold them all.
    info->precisionBits = used ? 32 - __builtin_ctz(used) : 0;
    return true;
}

bool WriteWav(const std::string& path, const WAVEFORMATEX& format, USHORT validBits, const std::vector<UCHAR>& bytes,
              std::string* error) {
    const bool extensible = format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    SF_INFO info = {};
    info.samplerate = int(format.nSamplesPerSec);
    info.channels = format.nChannels;
    info.format = (extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SubtypeOf(format.wBitsPerSample);
    const std::string partial = path + ".partial";
    SNDFILE* file = sf_open(partial.c_str(), SFM_WRITE, &info);
    if (!file) {
        *error = sf_strerror(nullptr);
        return false;
    }
    const int width = format.wBitsPerSample / 8;
    const size_t frames = bytes.size() / format.nBlockAlign;
    std::vector<int32_t> samples(frames * format.nChannels);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = GetSample(bytes.data() + i * size_t(width), width);
    errno = 0;
    const sf_count_t written = sf_writef_int(file, samples.data(), sf_count_t(frames));
    const int writeErrno = errno;
    const std::string writeError = sf_strerror(file);
    bool ok = written == sf_count_t(frames);
    if (!ok) *error = "short write: " + (writeErrno ? std::string(strerror(writeErrno)) : writeError);
    // The header is completed at the close, which can fail on its own.
    if (sf_close(file) != 0 && ok) {
        *error = "could not complete the file";
        ok = false;
    }
    if (ok && extensible && validBits != format.wBitsPerSample) ok = SetValidBits(partial, validBits, error);
    if (ok && rename(partial.c_str(), path.c_str()) != 0) {
        *error = std::string("could not rename it into place: ") + strerror(errno);
        ok = false;
    }
    if (!ok) remove(partial.c_str());
    return ok;
}

}  // namespace zx::audio
