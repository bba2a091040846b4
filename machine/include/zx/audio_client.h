// A Windows audio client: plays and records through a unit's wave filters
// the way a Windows program reaches a kernel-streaming audio driver from user
// mode, with CreateFile on the filter's device-interface path, KsCreatePin,
// and DeviceIoControl with IOCTL_KS_PROPERTY, IOCTL_KS_WRITE_STREAM and
// IOCTL_KS_READ_STREAM (overlapped). It asks the filter for its pins and the
// data intersection, opens the streaming pin in a chosen format (16, 24 or
// 32 bits; PCM or extensible), runs it and keeps it fed or drained.
//
// Audio is held as interleaved bytes of the pin's format. The caller's
// thread must run in a Win32 process (zx::win32::Process::Enter).
//
// Time: the client waits on its requests' events. On the virtual clock
// nothing moves unless someone advances it, so a client given an idle
// function calls it whenever none of its requests has completed (the tests
// advance the clock by a millisecond there); without one it waits up to
// 100 ms of real time per round.
#pragma once

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zx/stream_requests.h"

namespace zx::audio {

// The wave filters of one unit, as the device-interface enumeration lists
// them (Win32 paths for CreateFile).
struct UnitFilters {
    std::u16string render;    // WaveOut1-1
    std::u16string capture;   // WaveIn1-1
    std::u16string topology;  // "Topology"
    std::u16string midi;      // Midi1-1
};
// Every unit's filters, in the order the units were plugged.
std::vector<UnitFilters> FindUnitFilters();

// Opens a filter (overlapped) and finds its streaming sink pin of the
// direction. ERROR_SUCCESS, or the error with the step that failed; the
// filter handle is left for the caller to close either way.
DWORD OpenStreamingPinFilter(const std::u16string& filterPath, bool capture, HANDLE* filter, ULONG* pinId,
                             const char** step);

struct SampleFormat {
    USHORT bits = 32;        // container bits: 16, 24 or 32
    bool extensible = true;  // WAVE_FORMAT_EXTENSIBLE (24 valid bits in 32) or WAVE_FORMAT_PCM
};

// A data format for the pin: the proposal's rate and channels in the chosen
// container.
std::vector<UCHAR> MakeDataFormat(ULONG rate, USHORT channels, const SampleFormat& format);

class WavePin {
public:
    WavePin() = default;
    ~WavePin() { Close(); }
    WavePin(const WavePin&) = delete;
    WavePin& operator=(const WavePin&) = delete;

    // Opens the filter, finds its streaming pin of the direction, asks the
    // data intersection for the filter's proposal and opens the pin in the
    // chosen format at the proposed rate. ERROR_SUCCESS or the Win32 error
    // of the step that failed (what says which).
    DWORD Open(const std::u16string& filterPath, bool capture, const SampleFormat& format, std::string* what = nullptr);
    void Close();

    DWORD SetState(KSSTATE state);
    DWORD Position(KSAUDIO_POSITION* position);
    // The proposal the filter made (KSDATAFORMAT and its wave format).
    const std::vector<UCHAR>& Proposal() const { return proposal_; }
    const WAVEFORMATEX& Wave() const { return wave_; }
    HANDLE Handle() const { return pin_; }
    bool Capture() const { return capture_; }

    // Property helpers on the filter or the pin.
    static DWORD Get(HANDLE h, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                     DWORD* returned = nullptr);
    static DWORD Set(HANDLE h, const void* property, ULONG propertyBytes, const void* value, ULONG valueBytes);

private:
    HANDLE filter_ = INVALID_HANDLE_VALUE;
    HANDLE pin_ = INVALID_HANDLE_VALUE;
    bool capture_ = false;
    std::vector<UCHAR> proposal_;
    WAVEFORMATEX wave_{};
};

// Keeps a running pin fed (render) or drained (capture) with `depth`
// overlapped stream requests of `chunkBytes` each.
class StreamTransfer {
public:
    StreamTransfer(WavePin& pin, ULONG chunkBytes, int depth = 4);
    ~StreamTransfer();
    StreamTransfer(const StreamTransfer&) = delete;
    StreamTransfer& operator=(const StreamTransfer&) = delete;

    // Render: the bytes to play. Capture: how many bytes to record.
    void Play(std::vector<UCHAR> bytes);
    void Record(size_t bytes);

    // Takes in completed requests and sends new ones; false when a request
    // failed (error() says how).
    bool Pump();
    bool Done() const;
    // The event to wait on: the oldest request's, since requests are taken
    // back in the order they were issued.
    void Events(std::vector<HANDLE>* events) const;

    DWORD error() const { return error_; }
    size_t Moved() const { return moved_; }  // bytes played or recorded
    const std::vector<UCHAR>& Recorded() const { return recorded_; }

private:
    WavePin& pin_;
    ULONG chunk_;
    zx::ks::StreamRequestRing requests_;
    std::vector<UCHAR> source_;
    size_t sent_ = 0;   // render: bytes handed to requests
    size_t wanted_ = 0;  // capture
    size_t moved_ = 0;
    std::vector<UCHAR> recorded_;
    DWORD error_ = ERROR_SUCCESS;
};

struct RunOptions {
    std::function<void()> idle;      // called when nothing completed (virtual clock)
    std::function<void()> progress;  // called about every 100 ms of streaming
    unsigned maxIdleRounds = 60000;  // gives up after this many rounds without completion
    std::function<bool()> round;     // before each round; false ends the run as failed
};
// Pumps the transfers until all are done or one fails; false on a failure or
// when the rounds run out.
bool RunTransfers(const std::vector<StreamTransfer*>& transfers, const RunOptions& options);

// The result of comparing a recording with what was played, both in the
// same format: the recording is expected to hold silence, then the played
// frames from the first one on. Samples are compared at the device's 24
// bits (a 32-bit container loses its low byte on the way).
struct LoopbackCheck {
    bool aligned = false;  // the played audio was found in the recording
    size_t leadFrames = 0;  // silent frames before it
    size_t compared = 0;    // frames compared
    size_t mismatches = 0;
    size_t firstMismatch = 0;  // played frame index
    // At the first mismatch: the played and the recorded samples of the two
    // channels (24-bit values), or the recording ended there.
    int32_t playedValue[2] = {};
    int32_t recordedValue[2] = {};
    bool recordingEnded = false;
    // Frames from the first mismatch until the frames match again at the
    // same alignment (to the end when they never do).
    size_t differingFrames = 0;
    // When they never match again there: how far the played audio moved in
    // the recording after the difference, in frames (positive: frames were
    // inserted, as silence when a render stream runs dry; negative: frames
    // were lost); 0 when no new alignment was found.
    ptrdiff_t shift = 0;
    bool Exact() const { return aligned && mismatches == 0; }
};
LoopbackCheck CompareLoopback(const std::vector<UCHAR>& played, const std::vector<UCHAR>& recorded,
                              const WAVEFORMATEX& format);

// Plays `played` on the render pin while recording on the capture pin of
// the same unit: the capture runs first, the render is started once the
// capture moves (its start offset has passed), so the recording holds the
// whole of the played audio after the loop's delay.
//
// A render stream that runs dry plays silence: the run watches the render
// pin's position and records each such dropout (the pin played past what
// it had been given before the client had given it everything).
struct Dropout {
    double atSeconds = 0;  // into the played audio
    size_t frames = 0;     // of silence played
};
struct LoopbackSession {
    WavePin render;
    WavePin capture;
    std::vector<UCHAR> played;
    std::unique_ptr<StreamTransfer> out;
    std::unique_ptr<StreamTransfer> in;
    std::vector<Dropout> dropouts;
    ULONGLONG starvedBytes = 0;  // silence the render pin played so far
};
DWORD OpenLoopback(LoopbackSession* session, const UnitFilters& unit, const SampleFormat& format,
                   std::string* what = nullptr);
// Runs every session until each has recorded its played audio and `tail`
// frames more, with `depth` requests of 10 ms in flight on each pin; then
// stops the pins.
bool RunLoopback(const std::vector<LoopbackSession*>& sessions, size_t tailFrames, const RunOptions& options,
                 int depth = 4);

// Stereo test audio in the pin's format: a sequence that is never silent and
// uses only the bits the device carries (24 significant bits).
std::vector<UCHAR> GenerateTestAudio(const WAVEFORMATEX& format, size_t frames, uint32_t seed);

}  // namespace zx::audio
