#include "unit_set.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "width/width.h"

namespace {

const char kDeviceBaseName[] = "Kxwm7394";

size_t RoundUp(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

ULONG RateOf(CUnitSlot& slot) {
    ValueRecord record = {};
    return slot.Send(IOCTL_GET_SAMPLE_RATE, &record, sizeof record) ? record.value : DEFAULT_SAMPLE_RATE;
}

}  // namespace

// ---------------------------------------------------------------------------

bool CSharedBlock::Allocate(size_t byteCount) {
    Free();
    memory_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, RoundUp(byteCount, BLOCK_ALIGNMENT) + BLOCK_ALIGNMENT);
    if (!memory_) return false;
    address_ = GlobalLock(memory_);
    if (!address_) {
        Free();
        return false;
    }
    return true;
}

void CSharedBlock::Free() {
    if (address_) GlobalUnlock(memory_);
    if (memory_) GlobalFree(memory_);
    memory_ = nullptr;
    address_ = nullptr;
}

UCHAR* CSharedBlock::AlignedArea() const {
    if (!address_) return nullptr;
    return reinterpret_cast<UCHAR*>(RoundUp(reinterpret_cast<ULONG_PTR>(address_), BLOCK_ALIGNMENT));
}

size_t CSharedBlock::AlignedLength() const {
    if (!address_) return 0;
    return GlobalSize(memory_) - size_t(AlignedArea() - static_cast<UCHAR*>(address_));
}

void CSharedBlock::TakeFrom(CSharedBlock& other) {
    Free();
    memory_ = other.memory_;
    address_ = other.address_;
    other.memory_ = nullptr;
    other.address_ = nullptr;
}

// ---------------------------------------------------------------------------

CUnitSlot::~CUnitSlot() {
    // A block still lent is the kernel driver's until its request completes.
    EndBlockRequest();
    Close();
}

bool CUnitSlot::Open() {
    device =
        CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return IsOpen();
}

void CUnitSlot::Close() {
    if (IsOpen()) CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
}

bool CUnitSlot::Send(ULONG code, void* record, DWORD size) {
    DWORD returned = 0;
    return DeviceIoControl(device, code, record, size, record, size, &returned, nullptr) != FALSE;
}

ULONG CUnitSlot::ProbeHighSpeed() {
    HANDLE probe =
        CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return 0;
    ULONG flag = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(probe, IOCTL_GET_HIGH_SPEED, &flag, sizeof flag, &flag, sizeof flag, &returned, nullptr))
        flag = 0;
    CloseHandle(probe);
    return flag;
}

bool CUnitSlot::AttachSharedBlock(bool allocate, LONG frames, size_t byteCount) {
    if (!allocate) return true;
    CSharedBlock fresh;
    if (!fresh.Allocate(byteCount)) return false;
    blockRequest = OVERLAPPED{};
    blockRequest.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!blockRequest.hEvent) return false;
    ValueRecord record = {0, ULONG(frames)};
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(device, IOCTL_ASIO_SET_BUFFER, &record, sizeof record, fresh.AlignedArea(),
                                      DWORD(fresh.AlignedLength()), &returned, &blockRequest);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error != ERROR_IO_PENDING && error != ERROR_SUCCESS) {
        CloseHandle(blockRequest.hEvent);
        blockRequest.hEvent = nullptr;
        return false;
    }
    block.TakeFrom(fresh);
    return true;
}

void CUnitSlot::EndBlockRequest() {
    if (!IsOpen() || !blockRequest.hEvent) return;
    DWORD returned = 0;
    DeviceIoControl(device, IOCTL_ASIO_RELEASE_BUFFER, nullptr, 0, nullptr, 0, &returned, nullptr);
    WaitForSingleObject(blockRequest.hEvent, INFINITE);
    CloseHandle(blockRequest.hEvent);
    blockRequest.hEvent = nullptr;
}

void CUnitSlot::ClearRegistration() {
    registration.isMaster = 0;
    registration.handleA = 0;
    registration.handleB = 0;
    registration.driverOutA = 0;
    registration.driverOutB = 0;
}

void CUnitSlot::DetachUnit() {
    EndBlockRequest();
    if (IsOpen()) Send(IOCTL_ASIO_UNREGISTER_EVENTS, &registration, sizeof registration);
    ClearRegistration();
}

// ---------------------------------------------------------------------------

void CUnitSet::Init(AsioOurs* owner) {
    for (int k = 0; k < int(MAX_UNITS); ++k) {
        CUnitSlot& slot = slots[k];
        slot.index = k;
        slot.device = INVALID_HANDLE_VALUE;
        snprintf(slot.devicePath, sizeof slot.devicePath, "\\\\.\\%s00%d", kDeviceBaseName, k + 1);
        slot.blockRequest.hEvent = nullptr;
    }
    unitCount = 0;
    sampleRate = 0;
    worker.SetOwner(owner);
    ClearActiveFlags();
}

void CUnitSet::ClearActiveFlags() {
    memset(inputActive, 0, sizeof inputActive);
    memset(outputActive, 0, sizeof outputActive);
}

bool CUnitSet::OpenMasterUnit() {
    CUnitSlot* first = nullptr;
    for (auto& slot : slots)
        if (slot.Open()) {
            first = &slot;
            break;
        }
    if (!first) return false;
    master = first;
    sampleRate = LONG(RateOf(*first));
    ValueRecord width = {};
    bytesPerSample =
        first->Send(IOCTL_ASIO_GET_SAMPLE_BYTES, &width, sizeof width) ? LONG(width.value) : DEFAULT_BYTES_PER_SAMPLE;
    UnitCaps caps = {};
    inputsPerUnit = 0;
    outputsPerUnit = 0;
    if (first->Send(IOCTL_GET_UNIT_CAPS, &caps, sizeof caps)) {
        inputsPerUnit = caps.inputsPerUnit;
        outputsPerUnit = caps.outputsPerUnit;
    }
    EventRegistration& r = first->registration;
    r = EventRegistration{};
    r.isMaster = 1;
    r.handleA = HandleField(worker.ResetRequestEvent());
    r.handleB = HandleField(worker.UnitEvent(first->index));
    if (first->Send(IOCTL_ASIO_REGISTER_EVENTS, &r, sizeof r)) {
        unitCount = 1;
        return true;
    }
    first->Send(IOCTL_ASIO_UNREGISTER_EVENTS, &r, sizeof r);
    first->ClearRegistration();
    first->Close();
    master = nullptr;
    return false;
}

bool CUnitSet::AdmitUnit(CUnitSlot& slot, const HostControllerName& masterName, bool* differ) {
    auto* name = new (std::nothrow) HostControllerName;
    if (!name) {
        slot.Close();
        return false;
    }
    *name = HostControllerName{};
    const bool named = slot.Send(IOCTL_GET_HOST_CONTROLLER_NAME, name, sizeof *name);
    *differ = named && HostControllerNamesDiffer(masterName, *name);
    delete name;
    if (!named) {
        slot.Close();
        return false;
    }
    // A unit on the master's controller must run at high speed, a unit on
    // another controller at full speed.
    const bool highSpeed = slot.ProbeHighSpeed() != 0;
    if (highSpeed == *differ || LONG(RateOf(slot)) != sampleRate) {
        slot.Close();
        return false;
    }
    return true;
}

bool CUnitSet::OpenAllUnits() {
    unitCount = 0;
    master = nullptr;
    bool mixed = false;
    HostControllerName* masterName = nullptr;
    bool opened = worker.Start() && OpenMasterUnit();
    if (opened) {
        masterName = new (std::nothrow) HostControllerName;
        opened = masterName != nullptr;
    }
    if (opened) {
        *masterName = HostControllerName{};
        opened = master->Send(IOCTL_GET_HOST_CONTROLLER_NAME, masterName, sizeof *masterName);
    }
    for (int k = master ? int(master->index) + 1 : int(MAX_UNITS); opened && k < int(MAX_UNITS); ++k) {
        CUnitSlot& slot = slots[k];
        bool differ = false;
        if (!slot.Open() || !AdmitUnit(slot, *masterName, &differ)) continue;
        EventRegistration& r = slot.registration;
        r = EventRegistration{};
        r.handleB = HandleField(worker.UnitEvent(k));
        if (!slot.Send(IOCTL_ASIO_REGISTER_EVENTS, &r, sizeof r)) {
            // Nothing is registered on this unit: it only needs closing.
            slot.ClearRegistration();
            slot.Close();
            opened = false;
            break;
        }
        ++unitCount;
        mixed = mixed || differ;
    }
    delete masterName;
    if (!opened) {
        CloseAllUnits();
        return false;
    }
    for (int k = 0; k < int(MAX_UNITS); ++k) {
        present[k] = slots[k].IsOpen() ? 1 : 0;
        if (!present[k]) continue;
        slots[k].mixedControllers = mixed ? 1 : 0;
        UnitInfoRecord info = {};
        info.unitCount = ULONG(unitCount);
        info.sampleRate = ULONG(sampleRate);
        slots[k].Send(IOCTL_ASIO_SET_UNIT_INFO, &info, sizeof info);
    }
    return true;
}

void CUnitSet::SendMixedControllerFlag() {
    for (int k = 0; k < int(MAX_UNITS); ++k) {
        if (!present[k] || !slots[k].IsOpen()) continue;
        ValueRecord record = {0, ULONG(slots[k].mixedControllers)};
        slots[k].Send(IOCTL_ASIO_SET_FRAME_OFFSET, &record, sizeof record);
    }
}

void CUnitSet::CloseAllUnits() {
    if (master) {
        for (auto& slot : slots) {
            if (!slot.IsOpen()) continue;
            // A block still lent goes back before the handle closes.
            slot.EndBlockRequest();
            slot.Send(IOCTL_ASIO_UNREGISTER_EVENTS, &slot.registration, sizeof slot.registration);
            slot.ClearRegistration();
            slot.Close();
        }
        master = nullptr;
    }
    unitCount = 0;
    worker.Stop();
    for (auto& flag : present) flag = 0;
}

bool CUnitSet::QueryBufferSizes(BufferSizeRecord& record) {
    CUnitSlot* m = master;
    if (!m || !m->IsOpen()) return false;
    BufferSizeRecord reply = {};
    if (!m->Send(IOCTL_ASIO_GET_BUFFER_SIZES, &reply, sizeof reply) || reply.granularity <= 0) return false;
    ScaleBufferSizes(reply, unitCount);
    record = reply;
    return true;
}

bool CUnitSet::AnyBlockLent() const {
    for (const auto& slot : slots)
        if (slot.BlockLent()) return true;
    return false;
}

bool CUnitSet::PrepareBuffers(LONG bufferFrames) {
    ClearActiveFlags();
    if (unitCount <= 0 || AnyBlockLent()) return false;
    BufferSizeRecord sizes = {};
    if (!QueryBufferSizes(sizes)) return false;
    const LONG n = bufferFrames;
    if (n < 0 || n < sizes.minSize || n > sizes.maxSize || n % sizes.granularity != 0) return false;
    bytesPerHalf = n * bytesPerSample;
    const size_t byteCount = size_t(inputsPerUnit + outputsPerUnit) * size_t(bytesPerHalf) * 2;
    for (int k = 0; k < int(MAX_UNITS); ++k)
        if (!slots[k].AttachSharedBlock(present[k] != 0, n, byteCount)) {
            ReleaseSharedBlocks();
            return false;
        }
    return true;
}

bool CUnitSet::ClearSharedBlocks() {
    if (unitCount <= 0) return false;
    for (auto& slot : slots)
        if (slot.IsOpen() && slot.block.Allocated()) memset(slot.block.AlignedArea(), 0, slot.block.AlignedLength());
    return true;
}

void CUnitSet::ReleaseSharedBlocks() {
    ClearActiveFlags();
    if (unitCount <= 0) return;
    for (auto& slot : slots) {
        if (!slot.block.Allocated() && !slot.BlockLent()) continue;
        slot.EndBlockRequest();
        // A block whose request could not be ended (its handle is closed)
        // was completed when the handle closed.
        slot.block.Free();
    }
}

bool CUnitSet::StartUnitStreams() {
    if (unitCount <= 0) return false;
    bool all = true;
    for (auto& slot : slots) {
        if (!slot.IsOpen()) continue;
        StreamStartRecord start = {};
        if (!slot.Send(IOCTL_ASIO_START, &start, sizeof start)) {
            all = false;
            break;
        }
    }
    CUnitSlot* m = master;
    if (all && m) {
        StreamStartRecord start = {};
        start.isMaster = 1;
        start.periodEventHandle = HandleField(worker.PeriodEvent());
        all = m->Send(IOCTL_ASIO_START, &start, sizeof start);
    }
    if (!all) StopUnitStreams();
    return all;
}

void CUnitSet::StopUnitStreams() {
    if (unitCount <= 0) return;
    for (auto& slot : slots) {
        if (!slot.IsOpen()) continue;
        StreamStopRecord stop = {};
        slot.Send(IOCTL_ASIO_STOP, &stop, sizeof stop);
    }
    CUnitSlot* m = master;
    if (m && m->IsOpen()) {
        StreamStopRecord stop = {0, 1, 0};
        m->Send(IOCTL_ASIO_STOP, &stop, sizeof stop);
    }
}

void CUnitSet::OnUnitEvent(int k) {
    if (k < 0 || k >= int(MAX_UNITS)) return;
    slots[k].DetachUnit();
    if (master != &slots[k]) return;
    for (auto& slot : slots)
        if (slot.IsOpen() && slot.registration.handleB != 0) {
            master = &slot;
            return;
        }
}

bool CUnitSet::ResolveChannel(LONG channel, LONG perUnit, int* slot, LONG* indexInUnit) const {
    if (channel < 0 || perUnit <= 0) return false;
    for (int k = 0; k < int(MAX_UNITS); ++k) {
        if (!present[k]) continue;
        if (channel < perUnit) {
            *slot = k;
            *indexInUnit = channel;
            return true;
        }
        channel -= perUnit;
    }
    return false;
}

void ScaleBufferSizes(BufferSizeRecord& record, LONG unitCount) {
    LONG factor;
    switch (unitCount) {
    case 0:
    case 1: factor = 2; break;
    case 2: factor = 3; break;
    case 3: factor = 4; break;
    case 4: factor = 5; break;
    default: return;
    }
    const LONG g = record.granularity;
    if (g <= 0) return;
    LONG e = g * factor / 2;
    if (e % 16 != 0) e = (e + 16) / 16 * 16;
    record.maxSize = record.maxSize / g * e;
    record.minSize = e;
    record.preferredSize = e;
    record.granularity = e;
}
