// The ASIO driver object: IASIO over the units of one unit set, presented to
// the host as one device whose channel counts, buffer sizes and latencies
// grow with the number of units. It hands the host its double buffers inside
// the shared blocks, starts and stops streaming, switches halves (once in
// start, then on the worker thread at each period event) and reports the
// sample position and time stamp of the last switch.
//
// Locks: periodLock is held by the worker for a whole period update, the
// host's bufferSwitch included, and taken once by stop so that no update
// begun before stop is still running when it returns; it is recursive, so a
// host may call stop from inside bufferSwitch. positionLock pairs the
// reported position with its time. Order: periodLock, then positionLock.
#pragma once

#include <iasio.h>
#include <windows.h>

#include "com_base.h"
#include "unit_set.h"

class AsioOurs : public IASIO, public CUnknown {
public:
    explicit AsioOurs(IUnknown* outer);
    ~AsioOurs() override;

    // IUnknown of the IASIO part: forwarded to the outer unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    ASIOLong getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) override;
    ASIOError getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) override;
    ASIOError getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                            ASIOLong* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) override;
    ASIOError setClockSource(ASIOLong reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(ASIOLong selector, void* opt) override;
    ASIOError outputReady() override;

    // The worker's work (worker thread).
    void UpdatePeriod();
    void RequestHostReset();
    void OnUnitEvent(int slot) { units.OnUnitEvent(slot); }

private:
    bool HasUnit() const { return units.unitCount > 0; }
    void SwitchHalf();

    CUnitSet units;
    CRITICAL_SECTION positionLock;
    CRITICAL_SECTION periodLock;
    char errorMessage[124] = {};
    LONG volatile started = 0;
    ASIOCallbacks* volatile callbacks = nullptr;
    LONG bufferFrames = 0;
    ULONGLONG samplePosition = 0;
    ULONGLONG reportedPosition = 0;
    DWORD periodTime = 0;
    DWORD reportedTime = 0;
    LONG currentHalf = 0;
};

// The class template's create function: the new object's non-delegating
// unknown, or null when it cannot be allocated.
IUnknown* CreateAsioOursInstance(IUnknown* outer, HRESULT* result);
