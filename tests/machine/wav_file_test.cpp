// WAV files of the Windows audio client: what goes through libsndfile comes
// back as the same bytes in each container; what a file holds is told
// (rate, frames, the frames its header promised, its significant bits); a
// recording appears whole or not at all.
#include "zx/wav_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "zx/audio_client.h"

namespace {

class WavFiles : public testing::Test {
protected:
    void SetUp() override {
        dir = "/tmp/zx-wav-test-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        path = dir + "/a.wav";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    static WAVEFORMATEX Format(USHORT bits, WORD tag = WAVE_FORMAT_PCM) {
        return {tag, 2, 44100, 44100u * bits / 4, USHORT(bits / 4), bits, 0};
    }
    std::vector<UCHAR> FileBytes() const {
        std::ifstream in(path, std::ios::binary);
        return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir, path;
};

TEST_F(WavFiles, WrittenAudioReadsBackUnchangedInEachContainerAndTag) {
    for (WORD tag : {WORD(WAVE_FORMAT_PCM), WORD(WAVE_FORMAT_EXTENSIBLE)}) {
        for (USHORT bits : {16, 24, 32}) {
            const WAVEFORMATEX f = Format(bits, tag);
            std::vector<UCHAR> audio = zx::audio::GenerateTestAudio(f, 1000, bits), back;
            std::string error;
            ASSERT_TRUE(zx::audio::WriteWav(path, f, bits == 32 ? 24 : bits, audio, &error)) << error;
            zx::audio::WavInfo info;
            ASSERT_TRUE(zx::audio::ReadWav(path, f, &back, &info, &error)) << error;
            EXPECT_EQ(info.rate, 44100u);
            EXPECT_EQ(info.frames, 1000u);
            EXPECT_FALSE(info.Truncated());
            EXPECT_EQ(back, audio) << bits;
            // The header says what the pin streamed: the format tag, and for
            // the extensible format the 24 valid bits of a 32-bit container.
            const std::vector<UCHAR> file = FileBytes();
            ASSERT_GT(file.size(), 40u);
            EXPECT_EQ(file[20] | file[21] << 8, tag) << bits;
            if (tag == WAVE_FORMAT_EXTENSIBLE) {
                EXPECT_EQ(file[38] | file[39] << 8, bits == 32 ? 24 : bits) << bits;
            }
            WAVEFORMATEX mono = f;
            mono.nChannels = 1;
            EXPECT_FALSE(zx::audio::ReadWav(path, mono, &back, &info, &error));
        }
    }
}

TEST_F(WavFiles, TheReaderTellsTheSignificantBitsSilenceAndAFileCutShort) {
    const WAVEFORMATEX f = Format(32);
    std::string error;
    zx::audio::WavInfo info;
    std::vector<UCHAR> back;
    const struct {
        uint32_t sample;
        int precision;
    } cases[] = {{0, 0}, {0x00010000, 16}, {0x00000100, 24}, {0x7FFFFF00, 24}, {0x00000001, 32}, {0x80000000, 1}};
    for (const auto& c : cases) {
        std::vector<UCHAR> audio(8 * 100, 0);
        for (int b = 0; b < 4; b++) audio[8 * 50 + size_t(b)] = UCHAR(c.sample >> (8 * b));
        ASSERT_TRUE(zx::audio::WriteWav(path, f, 32, audio, &error)) << error;
        ASSERT_TRUE(zx::audio::ReadWav(path, f, &back, &info, &error)) << error;
        EXPECT_EQ(info.precisionBits, c.precision) << std::hex << c.sample;
        EXPECT_EQ(info.Silent(), c.sample == 0);
    }
    // A header that promises 3 s of 16-bit stereo before 0.11 s of data.
    const WAVEFORMATEX f16 = Format(16);
    ASSERT_TRUE(zx::audio::WriteWav(path, f16, 16, zx::audio::GenerateTestAudio(f16, 4851, 1), &error)) << error;
    std::vector<UCHAR> file = FileBytes();
    const uint32_t promised = 132300 * 4;
    for (int b = 0; b < 4; b++) file[40 + size_t(b)] = UCHAR(promised >> (8 * b));
    ASSERT_EQ(memcmp(&file[36], "data", 4), 0);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    ASSERT_TRUE(zx::audio::ReadWav(path, f16, &back, &info, &error)) << error;
    EXPECT_EQ(info.frames, 4851u);
    EXPECT_EQ(info.promisedFrames, 132300u);
    EXPECT_TRUE(info.Truncated());
}

TEST_F(WavFiles, AWriteThatFailsLeavesNoFileAndSaysWhy) {
    const WAVEFORMATEX f = Format(16);
    const std::vector<UCHAR> audio = zx::audio::GenerateTestAudio(f, 100, 1);
    std::string error;
    EXPECT_FALSE(zx::audio::WriteWav(dir + "/missing/a.wav", f, 16, audio, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    // A disk that fills up: the file size limit cuts the write short, as a
    // full disk does; neither the file nor its partial copy may remain.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    error.clear();
    const bool written = zx::audio::WriteWav(path, f, 16, zx::audio::GenerateTestAudio(f, 10000, 1), &error);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_NE(error.find("short write"), std::string::npos) << error;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access((path + ".partial").c_str(), F_OK), 0);
    ASSERT_TRUE(zx::audio::WriteWav(path, f, 16, audio, &error)) << error;
    EXPECT_NE(access((path + ".partial").c_str(), F_OK), 0) << "renamed into place";
}

}  // namespace
