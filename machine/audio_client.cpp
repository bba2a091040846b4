/*
 * Plays and records wave audio through kernel-streaming filters from user mode and checks what
 * comes back around a loop. A filter is opened by path, its own proposal supplies the rate and
 * channels, and a pin is created from those in the caller's sample container. StreamTransfer moves
 * bytes through a ring of overlapped requests, and RunTransfers pumps several transfers in turn on
 * the calling thread. RunLoopback lays its start sequence over that loop through the round hook:
 * render prefilled in pause, capture running, render started once the capture position moves.
 * CompareLoopback then works on the byte vectors alone.
 */
#include "zx/audio_client.h"

#include <algorithm>
#include <cstring>

#include <mmsystem.h>

#include "zx/portcls.h"

namespace zx::audio {
namespace {

const ULONG kChunkMilliseconds = 10;
const DWORD kProgressMilliseconds = 100;

// The KSPROPERTY head comes first in KSP_PIN, so a filter-wide query such as the pin count can
// pass the same object with the shorter length and leave the pin id out.
KSP_PIN PinProperty(ULONG id, ULONG pin) { return KSP_PIN{{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}}, pin, 0}; }

// The callers here take zero for success, so a failed call that left no last error still has to
// yield a nonzero code.
DWORD LastErrorOr(DWORD fallback) {
    DWORD e = GetLastError();
    return e ? e : fallback;
}

// Brings the containers to one signed 24-bit scale, so samples compare as plain integers. A 16-bit
// 1 becomes 256, and a 32-bit 0x12345678 becomes 0x123456, its low byte dropped. The bytes are
// read as little-endian.
int32_t SampleAt(const UCHAR* frame, int channel, USHORT bits) {
    const UCHAR* s = frame + channel * (bits / 8);
    switch (bits) {
    case 16:
        return int32_t(int16_t(s[0] | s[1] << 8)) * 256;
    case 24:
        // Placing the sample in the top three bytes puts its sign at bit 31, and the shift back by
        // 8 then extends it: FF FF FF becomes 0xFFFFFF00, then -1.
        return (int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24)) >> 8;
    default:
        return (int32_t(uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24)) >> 8;
    }
}

// Silence is judged after SampleAt's scaling, so a 32-bit sample with nothing but its low byte set
// counts as silent.
bool Silent(const UCHAR* frame, const WAVEFORMATEX& f) {
    for (int c = 0; c < f.nChannels; c++)
        if (SampleAt(frame, c, f.wBitsPerSample) != 0) return false;
    return true;
}

}  // namespace

std::vector<UnitFilters> FindUnitFilters() {
    std::vector<zx::portcls::AudioInterface> interfaces = zx::portcls::AudioInterfaces();
    // The sort decides the order of the result: a unit takes its place where the first of its
    // paths, compared as text, comes up.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    std::vector<UnitFilters> units;
    std::vector<PDEVICE_OBJECT> devices;
    for (const auto& i : interfaces) {
        // devices and units grow in step, so a device's index in one is its unit's index in the
        // other. The iterator is taken anew after push_back, which may have moved the storage.
        auto it = std::find(devices.begin(), devices.end(), i.physicalDevice);
        if (it == devices.end()) {
            devices.push_back(i.physicalDevice);
            units.emplace_back();
            it = devices.end() - 1;
        }
        UnitFilters& u = units[size_t(it - devices.begin())];
        if (i.subdevice == u"WaveOut1-1") u.render = i.path;
        else if (i.subdevice == u"WaveIn1-1") u.capture = i.path;
        else if (i.subdevice == u"Topology") u.topology = i.path;
        else if (i.subdevice == u"Midi1-1") u.midi = i.path;
    }
    return units;
}

// Builds the largest layout and returns as much of its front as the format needs. Two channels of
// 24 bits at 48,000 Hz give a block of 6 bytes and 288,000 bytes per second.
std::vector<UCHAR> MakeDataFormat(ULONG rate, USHORT channels, const SampleFormat& format) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = {};
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& w = f.WaveFormatExt.Format;
    w.wFormatTag = format.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = format.bits;
    w.nBlockAlign = USHORT(channels * format.bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    // Plain PCM ends right after WAVEFORMATEX, with cbSize left at zero. Cutting there works
    // because WAVEFORMATEX is the first member of the extensible format.
    ULONG size = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    if (format.extensible) {
        w.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        f.WaveFormatExt.Samples.wValidBitsPerSample = format.bits == 32 ? 24 : format.bits;
        f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        size = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    }
    f.DataFormat.FormatSize = size;
    f.DataFormat.SampleSize = w.nBlockAlign;
    const auto* bytes = reinterpret_cast<const UCHAR*>(&f);
    return std::vector<UCHAR>(bytes, bytes + size);
}

// ---------------------------------------------------------------------------
// Pins

DWORD WavePin::Get(HANDLE h, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                   DWORD* returned) {
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<void*>(property), propertyBytes, value, valueBytes,
                              &bytes, nullptr);
    // The count is handed on even when the call failed: a size query ends in ERROR_MORE_DATA and
    // has its answer here.
    if (returned) *returned = bytes;
    return ok ? ERROR_SUCCESS : LastErrorOr(ERROR_GEN_FAILURE);
}

DWORD WavePin::Set(HANDLE h, const void* property, ULONG propertyBytes, const void* value, ULONG valueBytes) {
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<void*>(property), propertyBytes,
                              const_cast<void*>(value), valueBytes, &bytes, nullptr);
    return ok ? ERROR_SUCCESS : LastErrorOr(ERROR_GEN_FAILURE);
}

DWORD OpenStreamingPinFilter(const std::u16string& filterPath, bool capture, HANDLE* filter, ULONG* pinId,
                             const char** step) {
    *filter = CreateFileW(reinterpret_cast<LPCWSTR>(filterPath.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    auto fail = [&](const char* what, DWORD error) {
        *step = what;
        return error;
    };
    if (*filter == INVALID_HANDLE_VALUE) return fail("open the filter", LastErrorOr(ERROR_FILE_NOT_FOUND));
    ULONG pins = 0;
    KSP_PIN p = PinProperty(KSPROPERTY_PIN_CTYPES, 0);
    if (DWORD e = WavePin::Get(*filter, &p, sizeof(KSPROPERTY), &pins, sizeof(pins))) return fail("count the pins", e);
    *pinId = ULONG(-1);
    // ULONG(-1) stands for "none yet", so the lowest-numbered pin that fits ends the search.
    for (ULONG i = 0; i < pins && *pinId == ULONG(-1); i++) {
        KSPIN_COMMUNICATION communication{};
        KSPIN_DATAFLOW flow{};
        p = PinProperty(KSPROPERTY_PIN_COMMUNICATION, i);
        if (DWORD e = WavePin::Get(*filter, &p, sizeof(p), &communication, sizeof(communication)))
            return fail("ask a pin", e);
        p = PinProperty(KSPROPERTY_PIN_DATAFLOW, i);
        if (DWORD e = WavePin::Get(*filter, &p, sizeof(p), &flow, sizeof(flow))) return fail("ask a pin", e);
        // Communication and data flow are separate questions. A client can connect to a sink pin
        // in either direction; for capture the wanted sink is the one whose data flows out of the
        // filter.
        const bool sink = communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH;
        if (sink && flow == (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) *pinId = i;
    }
    if (*pinId == ULONG(-1)) return fail("find the streaming pin", ERROR_NOT_FOUND);
    return ERROR_SUCCESS;
}

// Expects a closed pin, since the handle members are overwritten. Each failure goes through fail,
// which names the step and closes whatever was opened so far; the filter handle is written
// straight into filter_ so that Close finds it.
DWORD WavePin::Open(const std::u16string& filterPath, bool capture, const SampleFormat& format, std::string* what) {
    auto fail = [&](const char* step, DWORD error) {
        if (what) *what = step;
        Close();
        return error;
    };
    capture_ = capture;
    ULONG pinId = ULONG(-1);
    const char* step = nullptr;
    if (DWORD e = OpenStreamingPinFilter(filterPath, capture, &filter_, &pinId, &step)) return fail(step, e);

    // The data intersection: the size first, then the filter's proposal.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM items;
        KSDATARANGE_AUDIO range;
    } request = {PinProperty(KSPROPERTY_PIN_DATAINTERSECTION, pinId),
                 {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1},
                 {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                    KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                  2, 16, 32, 1, 384000}};
    DWORD size = 0;
    // With no buffer the query is meant to fail with ERROR_MORE_DATA and report the size, so plain
    // success is an error here too. KSDATAFORMAT takes 64 bytes and WAVEFORMATEX 18, but the
    // combined struct is padded to 88; less 6, that is the 82 bytes the memcpy below reads from
    // the proposal.
    DWORD e = Get(filter_, &request, sizeof(request), nullptr, 0, &size);
    if (e != ERROR_MORE_DATA || size < sizeof(KSDATAFORMAT_WAVEFORMATEX) - 6)
        return fail("ask the size of the data intersection", e ? e : ERROR_INVALID_DATA);
    proposal_.assign(size, 0);
    if ((e = Get(filter_, &request, sizeof(request), proposal_.data(), size))) return fail("ask the data intersection", e);
    WAVEFORMATEX proposed;
    memcpy(&proposed, proposal_.data() + sizeof(KSDATAFORMAT), sizeof(proposed));

    std::vector<UCHAR> dataFormat = MakeDataFormat(proposed.nSamplesPerSec, proposed.nChannels, format);
    memcpy(&wave_, dataFormat.data() + sizeof(KSDATAFORMAT), sizeof(wave_));
    // KsCreatePin expects the data format directly behind KSPIN_CONNECT in one block. LONGLONG
    // elements give that block 8-byte alignment, and the size is rounded up: 154 bytes take 20
    // elements, or 160 bytes.
    std::vector<LONGLONG> connect((sizeof(KSPIN_CONNECT) + dataFormat.size() + 7) / 8);
    auto* c = reinterpret_cast<KSPIN_CONNECT*>(connect.data());
    c->Interface.Set = KSINTERFACESETID_Standard;
    c->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    c->Medium.Set = KSMEDIUMSETID_Standard;
    c->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    c->PinId = pinId;
    c->PinToHandle = nullptr;
    c->Priority = {KSPRIORITY_NORMAL, 1};
    memcpy(c + 1, dataFormat.data(), dataFormat.size());
    // A local handle keeps pin_ at INVALID_HANDLE_VALUE until creation has succeeded, so the Close
    // on the failure path has no pin to close.
    HANDLE pin = nullptr;
    if ((e = KsCreatePin(filter_, c, GENERIC_READ | GENERIC_WRITE, &pin))) return fail("create the pin", e);
    pin_ = pin;
    return ERROR_SUCCESS;
}

// The pin goes before the filter it was created on. Resetting both handles lets Close run again,
// as it does in the destructor after a failed Open.
void WavePin::Close() {
    if (pin_ != INVALID_HANDLE_VALUE) CloseHandle(pin_);
    if (filter_ != INVALID_HANDLE_VALUE) CloseHandle(filter_);
    pin_ = filter_ = INVALID_HANDLE_VALUE;
}

DWORD WavePin::SetState(KSSTATE state) {
    KSPROPERTY p = {{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}};
    return Set(pin_, &p, sizeof(p), &state, sizeof(state));
}

DWORD WavePin::Position(KSAUDIO_POSITION* position) {
    KSPROPERTY p = {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET}};
    return Get(pin_, &p, sizeof(p), position, sizeof(*position));
}

// ---------------------------------------------------------------------------
// Streaming

StreamTransfer::StreamTransfer(WavePin& pin, ULONG chunkBytes, int depth)
    : pin_(pin), chunk_(chunkBytes), requests_(size_t(depth), chunkBytes) {}

// The ring's buffers belong to the driver until their requests complete, so they must not be freed
// before Wait returns. The pin has to be open still; in LoopbackSession the transfers are declared
// after the pins and are therefore destroyed before them.
StreamTransfer::~StreamTransfer() {
    // Requests still queued complete when the pin stops.
    if (requests_.InFlight()) pin_.SetState(KSSTATE_STOP);
    requests_.Wait(pin_.Handle());
}

// sent_ is not reset, so the source has to be set before the first Pump.
void StreamTransfer::Play(std::vector<UCHAR> bytes) { source_ = std::move(bytes); }
void StreamTransfer::Record(size_t bytes) { wanted_ = bytes; }

// Completed requests are taken back first, which frees the slots that the loop below fills again.
// An error sticks: later calls return false without touching the pin.
bool StreamTransfer::Pump() {
    if (error_ != ERROR_SUCCESS) return false;
    error_ = requests_.Harvest(pin_.Handle(), [&](zx::ks::StreamRequest& r) {
        moved_ += r.header.DataUsed;
        if (pin_.Capture()) recorded_.insert(recorded_.end(), r.data.begin(), r.data.begin() + r.header.DataUsed);
    });
    const DWORD code = pin_.Capture() ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM;
    // For capture the test counts bytes received, not those in flight, so the ring stays full
    // until the target is met and the recording can exceed it. With 3,840-byte chunks, a target of
    // 10,000 ends at 11,520 or more if the chunks come back full.
    while (error_ == ERROR_SUCCESS && !requests_.Full() &&
           (pin_.Capture() ? recorded_.size() < wanted_ : sent_ < source_.size())) {
        error_ = requests_.Issue(pin_.Handle(), code, [&](zx::ks::StreamRequest& r) {
            r.header.FrameExtent = chunk_;
            if (pin_.Capture()) return;
            // The last request may be short: 10,000 bytes in chunks of 3,840 go out as 3,840,
            // 3,840 and 2,320. FrameExtent stays the full capacity while DataUsed tells how much
            // of it is audio.
            const ULONG used = ULONG(std::min<size_t>(chunk_, source_.size() - sent_));
            memcpy(r.data.data(), source_.data() + sent_, used);
            r.header.DataUsed = used;
            sent_ += used;
        });
    }
    return error_ == ERROR_SUCCESS;
}

bool StreamTransfer::Done() const {
    if (error_ != ERROR_SUCCESS) return true;
    // Capture is done with requests still queued, whereas render has to see its last request come
    // back, because bytes sent are not yet bytes played.
    if (pin_.Capture()) return recorded_.size() >= wanted_;
    return requests_.InFlight() == 0 && sent_ == source_.size();
}

void StreamTransfer::Events(std::vector<HANDLE>* events) const {
    if (HANDLE e = requests_.OldestEvent()) events->push_back(e);
}

bool RunTransfers(const std::vector<StreamTransfer*>& transfers, const RunOptions& options) {
    unsigned idleRounds = 0;
    DWORD lastProgress = timeGetTime();
    for (;;) {
        // The unsigned difference stays right when timeGetTime wraps around to zero.
        if (options.progress && timeGetTime() - lastProgress >= kProgressMilliseconds) {
            lastProgress = timeGetTime();
            options.progress();
        }
        // The hook runs outside the loops over transfers, so it may append to the caller's vector
        // without invalidating an iterator in use.
        if (options.round && !options.round()) return false;
        bool done = true;
        for (StreamTransfer* t : transfers) {
            if (!t->Pump()) return false;
            done = done && t->Done();
        }
        if (done) return true;
        std::vector<HANDLE> events;
        for (StreamTransfer* t : transfers) t->Events(&events);
        // Starting from WAIT_TIMEOUT makes a round without events count as idle. With an idle
        // function the wait is a mere poll, since time may move only when that function is called.
        DWORD waited = WAIT_TIMEOUT;
        if (!events.empty())
            waited = WaitForMultipleObjects(DWORD(std::min<size_t>(events.size(), MAXIMUM_WAIT_OBJECTS)),
                                            events.data(), FALSE, options.idle ? 0 : 100);
        else if (!options.idle)
            Sleep(10);
        if (waited != WAIT_TIMEOUT) {
            idleRounds = 0;
            continue;
        }
        // The count is of rounds in a row without a signal. At the default of 60,000 and 100 ms
        // per wait, the run gives up after about 6,000 seconds of standstill.
        if (++idleRounds > options.maxIdleRounds) return false;
        if (options.idle) options.idle();
    }
}

// ---------------------------------------------------------------------------
// Loopback

namespace {

bool SameFrame(const std::vector<UCHAR>& played, size_t i, const std::vector<UCHAR>& recorded, size_t j,
               const WAVEFORMATEX& f) {
    for (int c = 0; c < f.nChannels; c++)
        if (SampleAt(&played[i * f.nBlockAlign], c, f.wBitsPerSample) !=
            SampleAt(&recorded[j * f.nBlockAlign], c, f.wBitsPerSample))
            return false;
    return true;
}

// Frames in a row that must match again before a difference counts as over.
const size_t kRealignFrames = 8;
// How far from the old alignment a new one is looked for: 10 s at 44,100 Hz.
const size_t kRealignSearchFrames = 441000;

bool RunMatches(const std::vector<UCHAR>& played, size_t i, size_t playedFrames, const std::vector<UCHAR>& recorded,
                size_t j, size_t recordedFrames, const WAVEFORMATEX& f) {
    // A run cut off by either end does not count as a match: of 100 frames, 92 is the last index
    // at which 8 can still follow.
    if (i + kRealignFrames > playedFrames || j + kRealignFrames > recordedFrames) return false;
    for (size_t k = 0; k < kRealignFrames; k++)
        if (!SameFrame(played, i + k, recorded, j + k, f)) return false;
    return true;
}

}  // namespace

LoopbackCheck CompareLoopback(const std::vector<UCHAR>& played, const std::vector<UCHAR>& recorded,
                              const WAVEFORMATEX& f) {
    LoopbackCheck check;
    const size_t frame = f.nBlockAlign;
    if (frame == 0) return check;
    const size_t playedFrames = played.size() / frame, recordedFrames = recorded.size() / frame;
    // The lead is the distance between the first audible frames of both sides, so played audio may
    // itself begin with silence. First sound at played frame 5 and recorded frame 485 gives a lead
    // of 480. An r0 below p0 would need a negative lead and leaves aligned false, as does silence
    // throughout.
    size_t p0 = 0, r0 = 0;
    while (p0 < playedFrames && Silent(&played[p0 * frame], f)) p0++;
    while (r0 < recordedFrames && Silent(&recorded[r0 * frame], f)) r0++;
    if (p0 == playedFrames || r0 == recordedFrames || r0 < p0) return check;
    check.aligned = true;
    check.leadFrames = r0 - p0;
    for (size_t i = 0; i < playedFrames; i++) {
        const size_t j = i + check.leadFrames;
        const bool present = j < recordedFrames;
        if (present) check.compared++;
        // The short circuit does the counting: mismatches++ is reached for a frame that differs or
        // lies past the recording's end, and it yields 0 just for the first of them, which goes on
        // to be described below. Missing frames thus count as mismatches but not as compared.
        if ((present && SameFrame(played, i, recorded, j, f)) || check.mismatches++ > 0) continue;
        check.firstMismatch = i;
        for (int c = 0; c < f.nChannels && c < 2; c++) {
            check.playedValue[c] = SampleAt(&played[i * frame], c, f.wBitsPerSample);
            if (present) check.recordedValue[c] = SampleAt(&recorded[j * frame], c, f.wBitsPerSample);
        }
        check.recordingEnded = !present;
    }
    if (check.mismatches == 0) return check;

    // How long the difference lasts at this alignment: until the frames
    // match again for a while, or to the end.
    const size_t i0 = check.firstMismatch;
    // A difference that starts at frame 1,000 and matches again from 1,003 gives 3 differing
    // frames. A match resuming in the last 7 frames is too short for RunMatches and is taken as
    // lasting to the end.
    size_t end = i0 + 1;
    while (end < playedFrames &&
           !RunMatches(played, end, playedFrames, recorded, end + check.leadFrames, recordedFrames, f))
        end++;
    check.differingFrames = end - i0;
    if (end < playedFrames || check.recordingEnded) return check;
    // It never ends: the audio may go on at another alignment. Frames
    // inserted into the recording (silence while the render ran dry) put
    // the played frame later; frames lost put a later played frame here.
    for (size_t d = 1; d <= kRealignSearchFrames; d++) {
        // The smallest distance wins, and insertion is tried before loss. With a lead of 480 and
        // the first mismatch at 1,000, 48 inserted frames make played frame 1,000 reappear at
        // recorded frame 1,528, a shift of 48.
        if (RunMatches(played, i0, playedFrames, recorded, i0 + check.leadFrames + d, recordedFrames, f)) {
            check.shift = ptrdiff_t(d);
            break;
        }
        if (RunMatches(played, i0 + d, playedFrames, recorded, i0 + check.leadFrames, recordedFrames, f)) {
            check.shift = -ptrdiff_t(d);
            break;
        }
        if (i0 + d >= playedFrames && i0 + check.leadFrames + d >= recordedFrames) break;
    }
    return check;
}

DWORD OpenLoopback(LoopbackSession* s, const UnitFilters& unit, const SampleFormat& format, std::string* what) {
    // If the capture pin fails to open, the render pin stays open in the session and is closed
    // along with it.
    if (DWORD e = s->render.Open(unit.render, false, format, what)) return e;
    if (DWORD e = s->capture.Open(unit.capture, true, format, what)) return e;
    return ERROR_SUCCESS;
}

namespace {

// A render pin plays silence once it has played everything it was given; the
// silence it played before the client gave it the whole of its audio is a
// dropout. The pin's play offset counts bytes played since it ran, its write
// offset the bytes it was given.
void WatchForDropouts(LoopbackSession* s) {
    KSAUDIO_POSITION position{};
    if (s->render.Position(&position) || position.PlayOffset <= position.WriteOffset) return;
    if (position.WriteOffset >= s->played.size()) return;  // the tail after the end
    // The difference is a running total, so starvedBytes holds what was already reported and just
    // the growth is new. A write offset of 38,400 and a play offset of 42,240 mean 3,840 starved
    // bytes, or 480 frames of 8 bytes. While the write offset stands still, so does the computed
    // time, and later polls add to the same entry.
    const ULONGLONG starved = position.PlayOffset - position.WriteOffset;
    if (starved <= s->starvedBytes) return;
    const WAVEFORMATEX& w = s->render.Wave();
    const size_t frames = size_t((starved - s->starvedBytes) / w.nBlockAlign);
    const double at = double(position.WriteOffset) / w.nAvgBytesPerSec;
    // Polls during one dropout extend it.
    if (!s->dropouts.empty() && s->dropouts.back().atSeconds == at) s->dropouts.back().frames += frames;
    else s->dropouts.push_back({at, frames});
    s->starvedBytes = starved;
}

}  // namespace

bool RunLoopback(const std::vector<LoopbackSession*>& sessions, size_t tailFrames, const RunOptions& options,
                 int depth) {
    std::vector<StreamTransfer*> transfers;
    std::vector<bool> started(sessions.size(), false);
    for (LoopbackSession* s : sessions) {
        const WAVEFORMATEX& w = s->render.Wave();
        // Dividing before multiplying by the block size keeps chunks to whole frames: 44,100 Hz
        // with 8-byte frames gives 441 frames, or 3,528 bytes.
        const ULONG chunk = w.nSamplesPerSec * kChunkMilliseconds / 1000 * w.nBlockAlign;
        s->out = std::make_unique<StreamTransfer>(s->render, chunk, depth);
        s->in = std::make_unique<StreamTransfer>(s->capture, chunk, depth);
        s->out->Play(s->played);
        // Until the render starts, what the capture is to hold is not known.
        s->in->Record(SIZE_MAX);
        s->dropouts.clear();
        s->starvedBytes = 0;
        // The render pin is prefilled in PAUSE; the capture runs at once.
        if (s->render.SetState(KSSTATE_PAUSE) || s->capture.SetState(KSSTATE_RUN)) return false;
        // The render transfer joins later, when its pin starts. Until then the capture's
        // unreachable target keeps the run from ending early.
        transfers.push_back(s->in.get());
    }
    RunOptions run = options;
    run.round = [&] {
        for (size_t i = 0; i < sessions.size(); i++) {
            if (started[i]) {
                WatchForDropouts(sessions[i]);
                continue;
            }
            KSAUDIO_POSITION position{};
            if (sessions[i]->capture.Position(&position)) return false;
            if (position.PlayOffset == 0) {
                // Prefill while waiting.
                if (!sessions[i]->out->Pump()) return false;
                continue;
            }
            if (sessions[i]->render.SetState(KSSTATE_RUN)) return false;
            // The recording holds what was captured until now, then the
            // played audio after the loop's delay, and the tail.
            const WAVEFORMATEX& w = sessions[i]->capture.Wave();
            // With the capture at 3,840 bytes, 384,000 bytes to play and a tail of 480 frames of 8
            // bytes, the target becomes 391,680 bytes.
            sessions[i]->in->Record(position.PlayOffset + sessions[i]->played.size() + tailFrames * w.nBlockAlign);
            started[i] = true;
            transfers.push_back(sessions[i]->out.get());
        }
        return !options.round || options.round();
    };
    bool ok = RunTransfers(transfers, run);
    // The transfers list grows inside the rounds; the run sees it by reference.
    for (LoopbackSession* s : sessions) {
        // The pins are stopped whether or not the run succeeded, which also ends the capture
        // requests still queued. The transfers stay in the session, so the recording can be read
        // afterwards.
        s->render.SetState(KSSTATE_STOP);
        s->capture.SetState(KSSTATE_STOP);
    }
    return ok;
}

std::vector<UCHAR> GenerateTestAudio(const WAVEFORMATEX& f, size_t frames, uint32_t seed) {
    std::vector<UCHAR> out(frames * f.nBlockAlign);
    // Adding 1 makes seed 0 start from state 1; a state of zero would stay zero through the shifts
    // and xors. Equal seeds and formats give equal audio.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    const int bytes = f.wBitsPerSample / 8;
    for (size_t i = 0; i < frames * f.nChannels; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The bit forced on below is the lowest one SampleAt keeps, so CompareLoopback finds sound
        // in the very first frame. In a 32-bit container 0x12345678 becomes 0x12345700.
        uint32_t v = uint32_t(x >> 32);
        // The bits the device carries, never all zero.
        if (bytes == 2) v = (v & 0xFFFF) | 1;
        else if (bytes == 3) v = (v & 0xFFFFFF) | 1;
        else v = (v & 0xFFFFFF00) | 0x100;
        for (int b = 0; b < bytes; b++) out[i * size_t(bytes) + size_t(b)] = UCHAR(v >> (8 * b));
    }
    return out;
}

}  // namespace zx::audio
