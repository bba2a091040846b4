// zxrun's command line: every option with its help text, each value checked
// before anything runs, and a file to play read and judged up front.
#pragma once

#include <string>
#include <vector>

#include "asio_run.h"
#include "zx/audio_client.h"

// The steps of the package's life that the run goes through: all by
// default; --only names some, and the steps they need come with them.
struct LifeSteps {
    bool install = true;  // the device installation and, at the end, the removal
    bool units = true;    // the driver loaded, units plugged and their control devices asked
    bool asio = true;
    bool wave = true;
    bool midi = true;
    bool settings = true;  // a setting changed through the settings program
};

struct RunOptions {
    LifeSteps steps;
    int units = 1;
    zx::audio::SampleFormat format;
    double seconds = 2;
    ULONG rate = 44100;  // the units' sample rate
    std::string play;
    std::string record;
    AsioRunOptions asio;
    // The file to play, read into the pins' container (when --play is given).
    std::vector<UCHAR> playAudio;
    bool playSilent = false;

    // The pins' format as the run opens them.
    WAVEFORMATEX Wave() const;
};

// Parses and checks the command line. Returns -1 to go on; otherwise the
// exit code (0 after --help, 2 after a bad option or value, whose reason has
// been printed).
int ParseRunOptions(int argc, char** argv, RunOptions* options);

// Unit n's recording: the path itself for unit 1, "-n" before the file
// name's extension (or at its end) for the others.
std::string RecordPath(const std::string& path, int unit);
