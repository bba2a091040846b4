// The units one ASIO driver object joins into one device, each reached
// through the private control device the kernel driver makes for it
// ("\\.\Kxwm7394001" to "...004"). The set holds every handle on the
// control devices: it opens the units (the first that opens is the master;
// further units join by the admission rule), registers the worker's events
// with the kernel driver, learns the rate, sample width and channel counts,
// lends each unit a shared audio block through a request that stays pending,
// starts and stops the streams, drops a unit that went away and closes
// everything.
//
// A lent block belongs to the kernel driver until its request completes:
// the set frees a block only after the release has completed that request,
// and refuses to prepare new blocks while blocks are lent.
#pragma once

#include <windows.h>

#include "public/asio_records.h"
#include "public/device_info_records.h"
#include "public/ioctl.h"
#include "worker_thread.h"

const int MAX_MAP_CHANNELS = 256;
const ULONG DEFAULT_SAMPLE_RATE = 44100;
const LONG DEFAULT_BYTES_PER_SAMPLE = 2;
const ULONG_PTR BLOCK_ALIGNMENT = 64;

// One global-memory block, locked for its whole life.
class CSharedBlock {
public:
    CSharedBlock() = default;
    ~CSharedBlock() { Free(); }
    CSharedBlock(const CSharedBlock&) = delete;
    CSharedBlock& operator=(const CSharedBlock&) = delete;

    // byteCount rounded up to the alignment plus room for aligning, zeroed.
    bool Allocate(size_t byteCount);
    void Free();
    bool Allocated() const { return memory_ != nullptr; }
    // The area from the locked address rounded up to BLOCK_ALIGNMENT to the
    // end of the allocation.
    UCHAR* AlignedArea() const;
    size_t AlignedLength() const;
    void TakeFrom(CSharedBlock& other);

private:
    HGLOBAL memory_ = nullptr;
    void* address_ = nullptr;
};

class CUnitSlot {
public:
    CUnitSlot() = default;
    ~CUnitSlot();
    CUnitSlot(const CUnitSlot&) = delete;
    CUnitSlot& operator=(const CUnitSlot&) = delete;

    bool IsOpen() const { return device != INVALID_HANDLE_VALUE; }
    bool Open();
    void Close();
    // One request without an OVERLAPPED, the record in and out; true when
    // answered.
    bool Send(ULONG code, void* record, DWORD size);
    // The high-speed flag asked on a second handle; 0 when not answered.
    ULONG ProbeHighSpeed();
    bool AttachSharedBlock(bool allocate, LONG frames, size_t byteCount);
    // Has the kernel driver complete the held request and waits for that.
    void EndBlockRequest();
    void DetachUnit();
    void ClearRegistration();
    bool BlockLent() const { return blockRequest.hEvent != nullptr; }

    LONG index = 0;
    char devicePath[260] = {};
    HANDLE device = INVALID_HANDLE_VALUE;
    CSharedBlock block;
    OVERLAPPED blockRequest = {};
    EventRegistration registration = {};
    LONG mixedControllers = 0;
};

class AsioOurs;

class CUnitSet {
public:
    CUnitSet() = default;
    ~CUnitSet() { CloseAllUnits(); }
    CUnitSet(const CUnitSet&) = delete;
    CUnitSet& operator=(const CUnitSet&) = delete;

    void Init(AsioOurs* owner);
    bool OpenAllUnits();
    void SendMixedControllerFlag();
    void CloseAllUnits();
    bool QueryBufferSizes(BufferSizeRecord& record);
    bool PrepareBuffers(LONG bufferFrames);
    bool ClearSharedBlocks();
    void ReleaseSharedBlocks();
    bool StartUnitStreams();
    void StopUnitStreams();
    void OnUnitEvent(int slot);
    bool AnyBlockLent() const;

    // A channel number of a direction resolved to its slot and its index
    // within the unit; false when no present slot holds it.
    bool ResolveChannel(LONG channel, LONG perUnit, int* slot, LONG* indexInUnit) const;

    CAsioTh worker;
    LONG present[MAX_UNITS] = {};
    CUnitSlot slots[MAX_UNITS];
    CUnitSlot* volatile master = nullptr;
    LONG inputActive[MAX_MAP_CHANNELS] = {};
    LONG outputActive[MAX_MAP_CHANNELS] = {};
    LONG unitCount = 0;
    LONG inputsPerUnit = 0;
    LONG outputsPerUnit = 0;
    LONG bytesPerSample = DEFAULT_BYTES_PER_SAMPLE;
    LONG bytesPerHalf = 0;
    LONG sampleRate = 0;

private:
    bool OpenMasterUnit();
    // Whether the unit in `slot` may join the master (the admission rule);
    // closes it when not. `differ` tells whether the controllers differ.
    bool AdmitUnit(CUnitSlot& slot, const HostControllerName& masterName, bool* differ);
    void ClearActiveFlags();
};

// The scaling of the master's buffer sizes to the unit count.
void ScaleBufferSizes(BufferSizeRecord& record, LONG unitCount);
