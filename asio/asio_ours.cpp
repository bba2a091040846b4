/*
 * Answers a host's ASIO calls from the unit set and drives its double buffering. The constructor
 * opens the units; calls that need one return ASE_NotPresent when none was found. The working
 * order is createBuffers, start, stop, disposeBuffers, and a bufferFrames above zero marks that
 * buffers exist. While started is set, UpdatePeriod compares the half reported by the master unit
 * with currentHalf, the half the host gets next, and SwitchHalf publishes the position and calls
 * the host. Position and time reach getSamplePosition only through the pair guarded by
 * positionLock.
 */
#include "asio_ours.h"

#include <mmsystem.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "asio_identity.h"
#include "width/width.h"

namespace {

const char kNoDeviceMessage[] = "Can not found a device. Please connect the device.";
const size_t kMessageLimit = 123;
const ASIOLong kLastFutureSelector = 16;

// Copies at most limit characters and then writes the terminator, so the target needs limit + 1
// bytes: the limit of 123 fits the 124 bytes of errorMessage.
void CopyText(char* to, const char* from, size_t limit) {
    size_t i = 0;
    for (; i < limit && from[i]; ++i) to[i] = from[i];
    to[i] = 0;
}

}  // namespace

// Leaves result untouched, so a missing device does not fail creation; the host learns of it from
// init and getErrorMessage.
IUnknown* CreateAsioOursInstance(IUnknown* outer, HRESULT* result) {
    auto* object = new (std::nothrow) AsioOurs(outer);
    if (!object) return nullptr;
    // The factory casts this pointer back to INonDelegatingUnknown, so it must be that base's
    // address. The static_cast selects it first, because AsioOurs also has an IASIO base with an
    // address of its own.
    return reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(object));
}

AsioOurs::AsioOurs(IUnknown* outer) : CUnknown("AsioOurs", outer) {
    // Both locks exist before units receives a pointer to this object, since the methods it can
    // call back enter them.
    InitializeCriticalSection(&positionLock);
    InitializeCriticalSection(&periodLock);
    units.Init(this);
    if (units.OpenAllUnits()) units.SendMixedControllerFlag();
    else CopyText(errorMessage, kNoDeviceMessage, kMessageLimit);
}

AsioOurs::~AsioOurs() {
    // With no unit or no buffers these two calls return an error and change nothing. The locks are
    // deleted last because stop enters periodLock.
    stop();
    disposeBuffers();
    units.CloseAllUnits();
    DeleteCriticalSection(&positionLock);
    DeleteCriticalSection(&periodLock);
}

// Without aggregation Outer() is this object's own inner unknown, so these three calls end in the
// Inner methods; with it, they go to the aggregating object, which then owns identity and
// lifetime.
HRESULT STDMETHODCALLTYPE AsioOurs::QueryInterface(REFIID riid, void** out) {
    return Outer()->QueryInterface(riid, out);
}
ULONG STDMETHODCALLTYPE AsioOurs::AddRef() { return Outer()->AddRef(); }
ULONG STDMETHODCALLTYPE AsioOurs::Release() { return Outer()->Release(); }

HRESULT STDMETHODCALLTYPE AsioOurs::InnerQueryInterface(REFIID riid, void** out) {
    // Hosts ask for the driver's interface by its class id.
    if (out && IsEqualIID(riid, CLSID_ZentoraAsio)) return HandOutInterface(static_cast<IASIO*>(this), out);
    return CUnknown::InnerQueryInterface(riid, out);
}

ASIOBool AsioOurs::init(void* sysHandle) { return HasUnit() ? ASIOTrue : ASIOFalse; }

void AsioOurs::getDriverName(char* name) {
    if (name) CopyText(name, kAsioDriverName, sizeof kAsioDriverName);
}

ASIOLong AsioOurs::getDriverVersion() { return kAsioDriverVersion; }

// The host's buffer must hold 124 bytes, as the last one is written even when the message is
// short.
void AsioOurs::getErrorMessage(char* string) {
    if (!string) return;
    CopyText(string, errorMessage, kMessageLimit);
    string[kMessageLimit] = 0;
}

ASIOError AsioOurs::start() {
    if (!HasUnit()) return ASE_NotPresent;
    if (bufferFrames <= 0) return ASE_InvalidMode;
    // A second start begins afresh: streaming is stopped first, then half and position return to
    // zero.
    if (started) stop();
    currentHalf = 0;
    samplePosition = 0;
    EnterCriticalSection(&positionLock);
    reportedPosition = 0;
    // Gives the first switch a time stamp, as no period update has supplied one yet.
    periodTime = reportedTime = timeGetTime();
    LeaveCriticalSection(&positionLock);
    // Clearing has to precede SwitchHalf, or it would wipe what the host writes into half 0 there.
    // After this switch currentHalf is 1 and, with 256 frames, the reported position is 256.
    units.ClearSharedBlocks();
    SwitchHalf();
    // Set before the streams start, because UpdatePeriod ignores events while it is zero; if
    // starting fails, stop clears it again.
    started = 1;
    if (units.StartUnitStreams()) return ASE_OK;
    stop();
    return ASE_NotPresent;
}

ASIOError AsioOurs::stop() {
    if (!HasUnit()) return ASE_NotPresent;
    if (bufferFrames <= 0) return ASE_InvalidMode;
    // Cleared before the lock is taken: an update that enters periodLock later sees zero and does
    // nothing, while one already inside is waited for by the empty enter and leave below.
    started = 0;
    units.StopUnitStreams();
    EnterCriticalSection(&periodLock);
    LeaveCriticalSection(&periodLock);
    return ASE_OK;
}

ASIOError AsioOurs::getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) {
    const LONG inputs = units.inputsPerUnit * units.unitCount;
    const LONG outputs = units.outputsPerUnit * units.unitCount;
    if (numInputChannels) *numInputChannels = HasUnit() ? inputs : 0;
    if (numOutputChannels) *numOutputChannels = HasUnit() ? outputs : 0;
    return HasUnit() ? ASE_OK : ASE_NotPresent;
}

ASIOError AsioOurs::getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) {
    if (!HasUnit()) return ASE_NotPresent;
    LatencyRecord latencies = {};
    CUnitSlot* m = units.master;
    // A failed request counts as no extra latency, leaving just the buffer length in the result.
    if (!m || !m->Send(IOCTL_ASIO_GET_LATENCIES, &latencies, sizeof latencies)) latencies = LatencyRecord{};
    BufferSizeRecord sizes = {};
    units.QueryBufferSizes(sizes);
    // Before createBuffers the preferred size stands in for the real one. With 256 frames and a
    // reported input latency of 32, the host is told 288.
    const LONG base = bufferFrames > 0 ? bufferFrames : sizes.preferredSize;
    if (inputLatency) *inputLatency = base + latencies.inputLatency;
    if (outputLatency) *outputLatency = base + latencies.outputLatency;
    return ASE_OK;
}

ASIOError AsioOurs::getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                  ASIOLong* granularity) {
    BufferSizeRecord sizes = {};
    if (!HasUnit() || !units.QueryBufferSizes(sizes)) return ASE_NotPresent;
    if (minSize) *minSize = sizes.minSize;
    if (maxSize) *maxSize = sizes.maxSize;
    if (preferredSize) *preferredSize = sizes.preferredSize;
    if (granularity) *granularity = sizes.granularity;
    return ASE_OK;
}

ASIOError AsioOurs::canSampleRate(ASIOSampleRate sampleRate) {
    if (!HasUnit()) return ASE_NotPresent;
    const double rate = double(units.sampleRate);
    // Accepts a rate less than 0.1 Hz away from the units' current one: at 48000, 48000.05 passes
    // and 44100 gives ASE_NoClock.
    return rate - 0.1 < sampleRate && sampleRate < rate + 0.1 ? ASE_OK : ASE_NoClock;
}

ASIOError AsioOurs::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!HasUnit()) return ASE_NotPresent;
    if (sampleRate) *sampleRate = double(units.sampleRate);
    return ASE_OK;
}

// Changes nothing in the units: asking for the current rate succeeds, and another rate is refused.
ASIOError AsioOurs::setSampleRate(ASIOSampleRate sampleRate) { return canSampleRate(sampleRate); }

ASIOError AsioOurs::getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) {
    if (!HasUnit()) return ASE_NotPresent;
    if (clocks) {
        clocks[0].index = 0;
        clocks[0].associatedChannel = 0;
        clocks[0].associatedGroup = 0;
        clocks[0].isCurrentSource = ASIOTrue;
        CopyText(clocks[0].name, "Internal", sizeof clocks[0].name - 1);
    }
    if (numSources) *numSources = 1;
    return ASE_OK;
}

ASIOError AsioOurs::setClockSource(ASIOLong reference) {
    if (!HasUnit()) return ASE_NotPresent;
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

ASIOError AsioOurs::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (!HasUnit()) return ASE_NotPresent;
    EnterCriticalSection(&positionLock);
    const ULONGLONG position = reportedPosition;
    // Widened before multiplying, since milliseconds times 1000000 exceeds 32 bits after about 4.3
    // seconds. A time of 5000 ms becomes 5000000000 ns, split into hi 1 and lo 705032704.
    const ULONGLONG nanoseconds = ULONGLONG(reportedTime) * 1000000ull;
    LeaveCriticalSection(&positionLock);
    if (sPos) {
        sPos->hi = ASIOULong(position >> 32);
        sPos->lo = ASIOULong(position);
    }
    if (tStamp) {
        tStamp->hi = ASIOULong(nanoseconds >> 32);
        tStamp->lo = ASIOULong(nanoseconds);
    }
    return ASE_OK;
}

ASIOError AsioOurs::getChannelInfo(ASIOChannelInfo* info) {
    if (!HasUnit()) return ASE_NotPresent;
    if (!info) return ASE_InvalidParameter;
    const LONG perUnit = info->isInput ? units.inputsPerUnit : units.outputsPerUnit;
    // Channels are numbered through all units, so the bound is the per-unit count times the units;
    // MAX_MAP_CHANNELS also limits the index into the active maps.
    if (info->channel < 0 || info->channel >= perUnit * units.unitCount || info->channel >= MAX_MAP_CHANNELS)
        return ASE_InvalidParameter;
    const LONG* active = info->isInput ? units.inputActive : units.outputActive;
    info->isActive = active[info->channel] ? ASIOTrue : ASIOFalse;
    info->channelGroup = 0;
    info->type = units.bytesPerSample == 3 || units.bytesPerSample == 4 ? ASIOSTInt32LSB : ASIOSTInt16LSB;
    int slot = 0;
    LONG t = 0;
    if (units.ResolveChannel(info->channel, perUnit, &slot, &t) && t < 2) {
        const char* base = info->isInput ? (t == 0 ? "IN" : "IN(R)") : (t == 0 ? "OUT" : "OUT(R)");
        // The first unit's channels carry no number. Slot 1 with t 1 on the input side becomes
        // "IN(R) (2)".
        if (slot == 0) snprintf(info->name, sizeof info->name, "%s", base);
        else snprintf(info->name, sizeof info->name, "%s (%d)", base, slot + 1);
    }
    return ASE_OK;
}

ASIOError AsioOurs::createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                                  ASIOCallbacks* hostCallbacks) {
    if (!HasUnit()) return ASE_NotPresent;
    // The blocks lent now are the kernel driver's until disposeBuffers takes
    // them back; new ones cannot replace them.
    if (bufferFrames > 0 || units.AnyBlockLent()) return ASE_InvalidMode;
    if (numChannels < 0 || (numChannels > 0 && !bufferInfos)) return ASE_InvalidParameter;
    const LONG inputCount = units.inputsPerUnit * units.unitCount;
    const LONG outputCount = units.outputsPerUnit * units.unitCount;
    LONG inputs = 0;
    LONG outputs = 0;
    // This pass checks the whole request before anything is prepared or marked active, so a
    // refused request leaves the state as it was.
    for (ASIOLong i = 0; i < numChannels; ++i) {
        const ASIOBufferInfo& info = bufferInfos[i];
        const LONG count = info.isInput ? inputCount : outputCount;
        (info.isInput ? inputs : outputs) += 1;
        if (info.channelNum < 0 || info.channelNum >= count || info.channelNum >= MAX_MAP_CHANNELS)
            return ASE_InvalidParameter;
    }
    if (inputs > inputCount || outputs > outputCount) return ASE_InvalidParameter;
    if (!units.PrepareBuffers(bufferSize)) return ASE_NoMemory;
    // Read after PrepareBuffers, which has been given the new buffer size.
    const size_t half = size_t(units.bytesPerHalf);
    const size_t firstOutput = size_t(units.inputsPerUnit);
    for (ASIOLong i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        int slot = 0;
        LONG t = 0;
        units.ResolveChannel(info.channelNum, info.isInput ? units.inputsPerUnit : units.outputsPerUnit, &slot, &t);
        (info.isInput ? units.inputActive : units.outputActive)[info.channelNum] = 1;
        UCHAR* area = units.slots[slot].block.AlignedArea();
        // Within a unit's area the inputs come first, then the outputs, each channel with its two
        // halves side by side. With 2 inputs per unit and 1024 bytes per half, output t 1 is
        // channel 3, and its halves start at 6144 and 7168.
        const size_t channel = info.isInput ? size_t(t) : firstOutput + size_t(t);
        info.buffers[0] = area + 2 * channel * half;
        info.buffers[1] = area + (2 * channel + 1) * half;
    }
    callbacks = hostCallbacks;
    // From here on start is allowed and another createBuffers is refused until disposeBuffers
    // resets it.
    bufferFrames = bufferSize;
    return ASE_OK;
}

ASIOError AsioOurs::disposeBuffers() {
    if (!HasUnit()) return ASE_NotPresent;
    if (bufferFrames <= 0) return ASE_InvalidMode;
    // Streaming ends before the blocks are released, so the host is not called for buffers being
    // taken back. bufferFrames must still be positive here, because stop returns early otherwise.
    stop();
    units.ReleaseSharedBlocks();
    callbacks = nullptr;
    bufferFrames = 0;
    return ASE_OK;
}

ASIOError AsioOurs::controlPanel() {
    char command[128];
    FormatControlPanelCommand(command, sizeof command);
    // WinExec reports success with a value above 31. On failure the user is shown the command that
    // could not be run, and the host still gets ASE_OK.
    if (WinExec(command, SW_SHOW) <= 31) MessageBoxA(nullptr, command, nullptr, MB_OK);
    return ASE_OK;
}

ASIOError AsioOurs::future(ASIOLong selector, void* opt) {
    // future signals success with ASE_SUCCESS, not ASE_OK. This test comes first because both
    // selectors also lie in the range refused next.
    if (selector == kAsioSetInputMonitor || selector == kAsioCanInputMonitor) return ASE_SUCCESS;
    if (selector >= 1 && selector <= kLastFutureSelector) return ASE_NotPresent;
    return ASE_InvalidParameter;
}

ASIOError AsioOurs::outputReady() { return ASE_OK; }

// Runs in start before streaming is marked on, and otherwise under periodLock from UpdatePeriod.
// The position counts the half about to be handed over.
void AsioOurs::SwitchHalf() {
    samplePosition += ULONGLONG(bufferFrames);
    EnterCriticalSection(&positionLock);
    reportedPosition = samplePosition;
    reportedTime = periodTime;
    LeaveCriticalSection(&positionLock);
    ASIOCallbacks* host = callbacks;
    // Called outside positionLock, so other threads can read the position while the host is
    // processing.
    if (host) host->bufferSwitch(currentHalf, ASIOTrue);
    // Flipped after the call, so the host gets the old index and the next comparison in
    // UpdatePeriod uses the new one.
    currentHalf = currentHalf == 0 ? 1 : 0;
}

void AsioOurs::UpdatePeriod() {
    EnterCriticalSection(&periodLock);
    if (started) {
        const LONG noted = currentHalf;
        CUnitSlot* m = units.master;
        if (m && m->IsOpen()) {
            SwitchTimeRecord record = {};
            record.callerNowMs = timeGetTime();
            if (m->Send(IOCTL_ASIO_GET_SWITCH_TIME, &record, sizeof record)) {
                periodTime = record.switchTimeMs;
                const LONG reported = record.currentHalf != 0 ? 1 : 0;
                // Equal halves mean the host's next half is still in use, so repeated events for
                // one half cause no second switch. After start currentHalf is 1: a report of 0
                // hands over half 1, and a later report of 1 hands over half 0.
                if (noted != reported) SwitchHalf();
            }
        }
    }
    LeaveCriticalSection(&periodLock);
}

// Does nothing once disposeBuffers has cleared callbacks. The host is first asked whether it knows
// the reset request, and gets it only after a non-zero answer.
void AsioOurs::RequestHostReset() {
    ASIOCallbacks* host = callbacks;
    if (!host || !host->asioMessage) return;
    if (host->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) != 0)
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}
