/*
 * Turns the command line into a filled RunOptions, or prints the reason and gives an exit code.
 * Validators refuse bad values while CLI11 parses; the steps, sample format and rate are then
 * settled, each unit's recording path is checked, and the file to play is loaded last. That order
 * matters, because loading builds the pins' format from the bits and the tag chosen before it.
 * RecordPath names the recordings both for the check here and for the code that writes them.
 */
#include "run_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "zx/wav_file.h"

namespace {

// The rates of the driver's rate table.
const std::vector<ULONG> kRates = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
// The unit carries 24 bits of every sample.
const int kDeviceBits = 24;

// The cast keeps the division in floating point, so 22050 frames at 44100 Hz give "0.50 s" and not
// zero.
std::string Seconds(size_t frames, ULONG rate) {
    char text[32];
    snprintf(text, sizeof(text), "%.2f s", double(frames) / rate);
    return text;
}

// Where the recordings go must be writable before minutes of streaming are
// spent on them.
std::string CheckRecordPath(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + " is a folder; give a file name";
    const size_t slash = path.rfind('/');
    // A path without a slash is checked against the working directory. A slash at index 0 keeps
    // one character, so "/a.wav" is checked against "/" and not an empty name; "out/a.wav" gives
    // "out".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (stat(folder.c_str(), &st) != 0) return "the folder " + folder + " does not exist";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (access(folder.c_str(), W_OK) != 0) return "cannot write into " + folder + ": " + strerror(errno);
    // An empty string means the path can be used; the caller goes on to the next unit on it.
    return "";
}

// Reads the file to play and answers what would make the run's verdict
// meaningless: no audio, a file cut short, a rate the units cannot run at,
// bits the chosen width would cut.
int LoadPlayFile(RunOptions* o, bool rateGiven) {
    // Prints the reason after the file's name and yields 2, the exit code for a bad option, so
    // each check below can return its result directly.
    auto refuse = [&](const std::string& why) {
        fprintf(stderr, "zxrun: %s: %s\n", o->play.c_str(), why.c_str());
        return 2;
    };
    // Wave() is built from the rate and format in the options, so the chosen bits and tag must
    // have been stored before this call. The rate in it is still the one from the command line.
    WAVEFORMATEX w = o->Wave();
    zx::audio::WavInfo info;
    std::string error;
    if (!zx::audio::ReadWav(o->play, w, &o->playAudio, &info, &error)) return refuse(error);
    // Tested before the truncation check, so a file whose header promises frames but which holds
    // none is reported as empty.
    if (info.frames == 0) return refuse("the file holds no audio frames");
    if (info.Truncated())
        return refuse("the file is cut short: its header promises " + std::to_string(info.promisedFrames) +
                      " frames (" + Seconds(info.promisedFrames, info.rate) + "), it holds " +
                      std::to_string(info.frames) + " (" + Seconds(info.frames, info.rate) + ")");
    if (rateGiven && info.rate != o->rate)
        return refuse("the file is at " + std::to_string(info.rate) + " Hz, --rate is " + std::to_string(o->rate) +
                      " Hz");
    // A rate given with --rate has already passed the same table, so this catches the file's own
    // rate when it is about to be adopted without the option.
    if (std::find(kRates.begin(), kRates.end(), info.rate) == kRates.end())
        return refuse("the file is at " + std::to_string(info.rate) +
                      " Hz; the units run at 32000, 44100, 48000, 88200, 96000, 176400 or 192000 Hz");
    // From here on Wave() and the units follow the file's rate instead of the default.
    o->rate = info.rate;
    // The narrower of container and unit decides. With --bits 16 a 24-bit file exceeds 16 and
    // would lose 8 bits; with --bits 32 the limit is still 24, so 32 significant bits would also
    // lose 8.
    const int carried = std::min<int>(o->format.bits, kDeviceBits);
    if (info.precisionBits > carried) {
        std::string why = "its samples carry " + std::to_string(info.precisionBits) + " significant bits; ";
        // Below 24 bits the chosen container does the cutting, so the message names the option; at
        // 24 or 32 the unit itself is the limit and the message says so.
        if (o->format.bits < kDeviceBits)
            why += "--bits " + std::to_string(o->format.bits) + " would cut the lowest " +
                   std::to_string(info.precisionBits - carried) + " (use --bits 24 or 32)";
        else
            why += "the unit carries 24 bits of each sample and would cut the lowest " +
                   std::to_string(info.precisionBits - carried);
        return refuse(why);
    }
    // PlayAndRecord branches on this flag: a silent file is checked by looking for sound in the
    // recording, not by comparing it with what was played.
    o->playSilent = info.Silent();
    return -1;
}

// Values are checked whole: "2x" is not 2.
CLI::Validator WholeNumber(std::function<bool(long)> allowed, const std::string& range) {
    // The lambda copies `allowed` and `range`, because it runs during parsing, after this function
    // has returned. CLI11 takes an empty answer as accepted and other text as the error.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            long value = 0;
            const char* end = text.data() + text.size();
            // from_chars stops at the first character it can't use, so "2x" leaves `at` short of
            // `end`. Empty text, a leading plus or space, and a value too big for long set `ec`,
            // and all get the same message.
            auto [at, ec] = std::from_chars(text.data(), end, value);
            if (ec != std::errc() || at != end) return text + " is not a whole number";
            if (!allowed(value)) return text + " is not " + range;
            return "";
        },
        "", "");
}

// Both bounds are included, so a lower bound of 0 lets "0" through, which --asio-seconds needs to
// leave the ASIO run out.
CLI::Validator Number(double lo, double hi, const std::string& range) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = strtod(text.c_str(), &end);
            // strtod leaves `end` at the first unread character, so "2s" is refused at the "s".
            // Empty text needs its own test: there `end` already points at the terminator and the
            // value would pass as 0.
            if (text.empty() || *end != 0) return text + " is not a number";
            // Written as a negated range test so that "nan", which strtod accepts, is refused:
            // both comparisons are false for it.
            if (!(value >= lo && value <= hi)) return text + " is not " + range;
            return "";
        },
        "", "");
}

}  // namespace

WAVEFORMATEX RunOptions::Wave() const {
    // The wave format follows the KSDATAFORMAT header in the returned bytes, so the copy starts
    // behind it. It takes sizeof(WAVEFORMATEX) bytes; what an extensible format adds after that is
    // not in the result.
    std::vector<UCHAR> f = zx::audio::MakeDataFormat(rate, 2, format);
    WAVEFORMATEX w;
    memcpy(&w, f.data() + sizeof(KSDATAFORMAT), sizeof(w));
    return w;
}

int ParseRunOptions(int argc, char** argv, RunOptions* o) {
    CLI::App app{
        "Runs the driver package's whole life on a simulated machine in real time: installs the package (device "
        "installation runs its co-installer, which registers both ASIO builds), loads the kernel driver, plugs units "
        "with their outputs looped to their inputs, asks each unit's control device for its rate, latencies and ASIO "
        "buffer sizes, streams through every unit with the reference ASIO host and reports its latencies, loopback "
        "and bufferSwitch lateness, plays audio through every unit's WaveOut1-1 while recording its WaveIn1-1 and "
        "says whether each recording matches sample for sample, sends MIDI through each unit's Midi1-1 and back over "
        "the instrument's MIDI cable, opens the ASIO driver's control panel and moves the settings program's "
        "buffer-size slider before OK (the units and a new ASIO host must then report what the dialog showed), "
        "unplugs the units, unloads the driver, removes the device (the co-installer "
        "unregisters the ASIO builds and deletes an old control-panel file), and closes with what passed and what "
        "the platform's checks found. "
        "Exit status: 0 when everything matched and nothing was found, 1 otherwise, 2 for a bad option.",
        "zxrun"};
    app.set_help_flag("-h,--help", "Print this help and exit");
    // These locals start from the defaults and are written back after parsing, so an option left
    // out keeps its default. The other options are bound to the fields of `o` directly.
    int bits = o->format.bits;
    bool pcm = false;
    ULONG rate = o->rate;
    app.add_option("--units", o->units,
                   "Units to plug, 1 to 5 (default 1). The driver serves four; a fifth unit's start is refused, "
                   "which fails the run")
        ->check(WholeNumber([](long n) { return n >= 1 && n <= 5; }, "from 1 to 5"));
    app.add_option("--bits", bits,
                   "Container size of the wave pins' samples: 16, 24 or 32 (default 32, which carries the unit's 24 "
                   "bits)")
        ->check(WholeNumber([](long n) { return n == 16 || n == 24 || n == 32; }, "16, 24 or 32"));
    app.add_flag("--pcm", pcm, "Open the pins with WAVE_FORMAT_PCM instead of WAVE_FORMAT_EXTENSIBLE");
    auto* seconds = app.add_option("--seconds", o->seconds,
                                   "Length of the generated test audio, more than 0 and at most 600 (default 2)")
                        ->check(Number(0.01, 600.0, "from 0.01 to 600 seconds"));
    // The option is kept because its count tells a typed --rate 44100 from the default of the same
    // value; a file at another rate is refused in the first case and adopted in the second.
    auto* rateOption = app.add_option("--rate", rate,
                                      "The units' sample rate in Hz: 32000, 44100, 48000, 88200, 96000, 176400 or "
                                      "192000 (default 44100, or the rate of the file to play)")
                           ->check(WholeNumber(
                               [](long n) { return std::find(kRates.begin(), kRates.end(), ULONG(n)) != kRates.end(); },
                               "a rate of the units: 32000, 44100, 48000, 88200, 96000, 176400 or "
                               "192000"));
    app.add_option("--play", o->play,
                   "Play this stereo WAV file on every unit instead of generated audio; its samples must fit the "
                   "chosen width")
        ->check(CLI::ExistingFile)
        ->excludes(seconds);
    app.add_option("--record", o->record,
                   "Write each unit's recording to this WAV file (unit n > 1: \"-n\" before the file name's "
                   "extension); 32-bit recordings in the extensible format with 24 valid bits");
    app.add_option("--asio-seconds", o->asio.seconds,
                   "Length of the run through the reference ASIO host, which streams through every unit via COM and "
                   "the ASIO driver, at most 600 (default 3; 0 leaves it out)")
        ->check(Number(0, 600.0, "from 0 to 600 seconds"));
    app.add_flag("--asio32", o->asio.wow64, "Run the ASIO host with the 32-bit build in a 32-bit process");
    std::vector<std::string> only;
    app.add_option("--only", only,
                   "Run only these steps of the package's life, with the steps they need: install (the device "
                   "installation and removal), asio (needs install and units), wave, midi (both need units), "
                   "settings (the settings program changes the buffer size; needs install and units); several "
                   "separated by commas")
        ->delimiter(',')
        ->check(CLI::IsMember({"install", "asio", "wave", "midi", "settings"}));
    // CallForHelp derives from ParseError, so it must be caught first; otherwise --help would be
    // printed as an error and end with 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "zxrun: %s\nRun zxrun --help for the options.\n", e.what());
        return 2;
    }
    // Without --only the defaults stand and every step runs. With it, the named steps are set
    // first and what they need is derived from them: "asio" brings install and units, "wave"
    // brings units but leaves install off.
    if (!only.empty()) {
        auto named = [&](const char* step) { return std::find(only.begin(), only.end(), step) != only.end(); };
        o->steps.asio = named("asio");
        o->steps.wave = named("wave");
        o->steps.midi = named("midi");
        o->steps.settings = named("settings");
        o->steps.install = named("install") || o->steps.asio || o->steps.settings;
        o->steps.units = o->steps.asio || o->steps.wave || o->steps.midi || o->steps.settings;
    }
    // This comes after the needed steps are derived, so --only asio with --asio-seconds 0 still
    // installs the package and plugs the units.
    if (o->asio.seconds == 0) o->steps.asio = false;
    o->format.bits = USHORT(bits);
    o->format.extensible = !pcm;
    o->rate = rate;
    if (!o->record.empty()) {
        // Each unit's own name is checked, since they differ: with "a.wav" and two units, a folder
        // called "a-2.wav" stops the run although unit 1's path is fine.
        for (int n = 1; n <= o->units; n++) {
            const std::string why = CheckRecordPath(RecordPath(o->record, n));
            if (why.empty()) continue;
            fprintf(stderr, "zxrun: --record %s: %s\n", RecordPath(o->record, n).c_str(), why.c_str());
            return 2;
        }
    }
    if (!o->play.empty()) return LoadPlayFile(o, rateOption->count() > 0);
    return -1;
}

std::string RecordPath(const std::string& path, int unit) {
    if (unit == 1) return path;
    const size_t slash = path.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    // For "out/take.wav" and unit 2, the name starts at 4 and the dot is at 8, which gives
    // "out/take-2.wav". In "a.b/take" the dot at 1 lies before the name, so the suffix goes to the
    // end: "a.b/take-2".
    const size_t dot = path.rfind('.');
    // A dot that starts the name (".wav") or sits in a folder's name is not
    // an extension.
    const size_t at = dot != std::string::npos && dot > name ? dot : path.size();
    std::string out = path;
    out.insert(at, "-" + std::to_string(unit));
    return out;
}
