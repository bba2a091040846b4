// Long-lived USB transfers: each owns one IRP, one request block and one data
// buffer, allocated once when its stream starts and reused for every
// submission; completions go to the transfer's handler. Transfers of one
// stream live in a pool that hands out idle ones up to a limit in flight.
#pragma once

#include <ntddk.h>
#include <usb.h>

#include "helpers/kernel_helpers.h"

class PipeRef;
class CUsbPipe;
class CTransfer;

class CTransferHandler {
public:
    // Every handler of the driver returns STATUS_MORE_PROCESSING_REQUIRED:
    // the driver owns and reuses its IRPs.
    virtual NTSTATUS OnTransferComplete(PDEVICE_OBJECT device, PIRP irp, CTransfer* transfer);
    // No handler acts on this notification.
    virtual void OnTransferNotify() {}

protected:
    ~CTransferHandler() = default;
};

// The request block of a bulk transfer.
struct BulkRequestHolder {
    CPoolBuffer block;  // 128-byte bulk-or-interrupt request
};

// The request block of an isochronous transfer with its counts.
struct IsoRequestHolder {
    CPoolBuffer block;
    ULONG blockLength;    // 152 + 12 x packets
    ULONG packetCount;    // milliseconds, x 8 at high speed
    ULONG bytesPerFrame;  // 3 x channels
};

class CTransfer {
public:
    CTransfer() : busy(0), owner(nullptr), stackSize(0), irp(nullptr) {}

    virtual ULONG AllocateIsoUrb(ULONG milliseconds, ULONG highSpeed, ULONG channels) { return 0; }
    virtual ULONG AllocateUrb() { return 0; }
    virtual ULONG AllocateBuffer(ULONG roundToPage, ULONG bytes) { return 0; }
    virtual ULONG AllocateSizedBuffer(ULONG bytes) { return 0; }
    virtual void FreeUrb() {}
    virtual void FreeBuffer() {}
    virtual ULONG HasUrb() { return 0; }
    virtual ULONG HasBuffer() { return 0; }
    virtual PVOID GetUrb() { return nullptr; }
    virtual PVOID GetBuffer() { return nullptr; }
    virtual ULONG GetObjectSize() { return sizeof(CTransfer); }

    // Bulk transfers: IRP, request block and a buffer of `bytes`.
    ULONG Create(PipeRef* pipe, ULONG bytes);
    void Destroy();
    // Prepares the IRP's next location to submit the request block and
    // routes its completion to the owner.
    void ArmIrp(CTransferHandler* handler);

    // The first steps of every creation: the IRP for the pipe.
    ULONG CreateIrp(PipeRef* pipe);

    volatile LONG busy;
    CTransferHandler* owner;
    UCHAR stackSize;
    PIRP irp;

protected:
    ~CTransfer() = default;
};

class CBulkTransfer final : public CTransfer {
public:
    ULONG AllocateUrb() override;
    ULONG AllocateSizedBuffer(ULONG bytes) override;
    void FreeUrb() override { request.block.Free(); }
    void FreeBuffer() override { buffer.Free(); }
    ULONG HasUrb() override { return request.block.data != nullptr; }
    ULONG HasBuffer() override { return buffer.data != nullptr; }
    PVOID GetUrb() override { return &request; }
    PVOID GetBuffer() override { return buffer.data; }
    ULONG GetObjectSize() override { return sizeof(CBulkTransfer); }

    BulkRequestHolder request;
    CPoolBuffer buffer;
};

class CIsoTransfer final : public CTransfer {
public:
    CIsoTransfer() {
        request.blockLength = 0;
        request.packetCount = 0;
        request.bytesPerFrame = 0;
    }

    ULONG AllocateIsoUrb(ULONG milliseconds, ULONG highSpeed, ULONG channels) override;
    ULONG AllocateBuffer(ULONG roundToPage, ULONG bytes) override;
    void FreeUrb() override;
    void FreeBuffer() override { buffer.Free(); }
    ULONG HasUrb() override { return request.block.data != nullptr; }
    ULONG HasBuffer() override { return buffer.data != nullptr; }
    PVOID GetUrb() override { return &request; }
    PVOID GetBuffer() override { return buffer.data; }
    ULONG GetObjectSize() override { return sizeof(CIsoTransfer); }

    IsoRequestHolder request;
    CPoolBuffer buffer;
};

ULONG CreateIsoTransfer(CIsoTransfer* transfer, PipeRef* pipe, ULONG milliseconds, ULONG bytes, ULONG highSpeed,
                        ULONG channels);
IO_COMPLETION_ROUTINE OnTransferIrpComplete;

// The request blocks.
void BuildBulkUrb(BulkRequestHolder* holder);
void InitIsoUrb(IsoRequestHolder* holder);
// Spreads the frames evenly over the packets; returns the bytes they make.
ULONG SplitRenderPackets(IsoRequestHolder* holder, ULONG frames);
// Gives every packet the same capacity; returns the bytes of all packets.
ULONG SetCapturePackets(IsoRequestHolder* holder, ULONG packetBytes);

class CTransferPool {
public:
    // Under the guarding lock, held by the caller: an idle transfer when the
    // limit allows; the caller marks it busy before releasing the lock.
    CTransfer* TakeFreeLocked();
    CTransfer* TakeFree();
    void Return(CTransfer* transfer);
    ULONG IsIdle();
    // IoCancelIrp on every busy transfer's IRP.
    void CancelBusy();
    void DestroyAll();
    CTransfer* At(LONG index);

    volatile LONG inFlight;
    LONG count;
    LONG maxInFlight;
    CTransfer* first;
    KSPIN_LOCK lock;
    PipeRef* pipe;

protected:
    ~CTransferPool() = default;
    void InitCommon(PipeRef* poolPipe, CTransfer* array, LONG transfers, LONG limit);
};

const LONG OUT_TRANSFER_COUNT = 16;
const LONG IN_TRANSFER_COUNT = 10;
const LONG IN_TRANSFERS_IN_FLIGHT = 8;

// The isochronous OUT pool: 16 transfers, all may be in flight.
class CIsoOutTransferPool final : public CTransferPool {
public:
    void InitOut(CUsbPipe* poolPipe);
    CIsoTransfer transfers[OUT_TRANSFER_COUNT];
};

// The isochronous IN pool: 10 transfers, 8 in flight at most.
class CIsoInTransferPool final : public CTransferPool {
public:
    void InitIn(CUsbPipe* poolPipe);
    CIsoTransfer transfers[IN_TRANSFER_COUNT];
};

// A MIDI pipe's pool: one transfer, used under the MIDI pipe's own lock.
class CSingleTransferPool final : public CTransferPool {
public:
    void InitSingle(PipeRef* poolPipe);
    void ClearSingle();
    CBulkTransfer transfers[1];
};

void ClearOutTransfers(CIsoOutTransferPool* pool);
void ClearInTransfers(CIsoInTransferPool* pool);
ULONG CreateOutTransfers(CIsoOutTransferPool* pool, ULONG milliseconds, ULONG bytes, ULONG highSpeed, ULONG channels);
ULONG CreateInTransfers(CIsoInTransferPool* pool, ULONG milliseconds, ULONG bytes, ULONG highSpeed, ULONG channels);
void CancelOutTransfers(CIsoOutTransferPool* pool);
void CancelInTransfers(CIsoInTransferPool* pool);
