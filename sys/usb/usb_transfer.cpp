#include "usb/usb_transfer.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include "usb/usb_device.h"

namespace {

const ULONG BULK_URB_BYTES = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);  // 128
const ULONG ISO_URB_BASE_BYTES = sizeof(_URB_ISOCH_TRANSFER);          // 152, one packet entry included
const ULONG ISO_PACKET_BYTES = sizeof(USBD_ISO_PACKET_DESCRIPTOR);     // 12

PURB UrbOf(CPoolBuffer& block) { return static_cast<PURB>(block.data); }

template <class Pool>
ULONG CreateIsoPool(Pool* pool, ULONG milliseconds, ULONG bytes, ULONG highSpeed, ULONG channels) {
    for (auto& transfer : pool->transfers) {
        if (!CreateIsoTransfer(&transfer, pool->pipe, milliseconds, bytes, highSpeed, channels)) {
            pool->DestroyAll();
            return 0;
        }
    }
    return 1;
}

template <class Pool>
void ClearTransfers(Pool* pool) {
    for (auto& transfer : pool->transfers) {
        transfer.irp = nullptr;
        transfer.busy = 0;
        transfer.owner = nullptr;
    }
}

}  // namespace

NTSTATUS CTransferHandler::OnTransferComplete(PDEVICE_OBJECT, PIRP, CTransfer*) { return STATUS_SUCCESS; }

ULONG CTransfer::CreateIrp(PipeRef* pipe) {
    irp = nullptr;
    busy = 0;
    owner = nullptr;
    stackSize = UCHAR(pipe->GetIrpStackSize());
    irp = pipe->AllocateIrp();
    return irp ? 1 : 0;
}

ULONG CTransfer::Create(PipeRef* pipe, ULONG bytes) {
    if (!CreateIrp(pipe) || !AllocateUrb() || !AllocateSizedBuffer(bytes)) {
        Destroy();
        return 0;
    }
    return 1;
}

void CTransfer::Destroy() {
    if (irp) IoFreeIrp(irp);
    if (HasUrb()) FreeUrb();
    if (HasBuffer()) FreeBuffer();
    irp = nullptr;
    busy = 0;
    owner = nullptr;
}

void CTransfer::ArmIrp(CTransferHandler* handler) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // Both request holders start with their block.
    next->Parameters.Others.Argument1 = static_cast<CPoolBuffer*>(GetUrb())->data;
    owner = handler;
    IoSetCompletionRoutine(irp, OnTransferIrpComplete, this, TRUE, TRUE, TRUE);
}

NTSTATUS OnTransferIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* transfer = static_cast<CTransfer*>(context);
    return transfer->owner->OnTransferComplete(device, irp, transfer);
}

ULONG CBulkTransfer::AllocateUrb() { return request.block.Allocate(BULK_URB_BYTES); }

ULONG CBulkTransfer::AllocateSizedBuffer(ULONG bytes) { return buffer.Allocate(bytes); }

ULONG CIsoTransfer::AllocateIsoUrb(ULONG milliseconds, ULONG highSpeed, ULONG channels) {
    request.packetCount = highSpeed ? milliseconds * 8 : milliseconds;
    request.blockLength = ISO_URB_BASE_BYTES + ISO_PACKET_BYTES * request.packetCount;
    request.bytesPerFrame = 3 * channels;
    return request.block.Allocate(request.blockLength);
}

ULONG CIsoTransfer::AllocateBuffer(ULONG roundToPage, ULONG bytes) {
    if (roundToPage) bytes = (bytes + PAGE_SIZE - 1) & ~ULONG(PAGE_SIZE - 1);
    return buffer.Allocate(bytes);
}

void CIsoTransfer::FreeUrb() {
    request.block.Free();
    request.blockLength = 0;
    request.packetCount = 0;
    request.bytesPerFrame = 0;
}

ULONG CreateIsoTransfer(CIsoTransfer* transfer, PipeRef* pipe, ULONG milliseconds, ULONG bytes, ULONG highSpeed,
                        ULONG channels) {
    if (!transfer->CreateIrp(pipe) || !transfer->AllocateIsoUrb(milliseconds, highSpeed, channels) ||
        !transfer->AllocateBuffer(highSpeed, bytes)) {
        transfer->Destroy();
        return 0;
    }
    return 1;
}

void BuildBulkUrb(BulkRequestHolder* holder) {
    PURB urb = UrbOf(holder->block);
    RtlZeroMemory(urb, BULK_URB_BYTES);
    urb->UrbHeader.Length = USHORT(BULK_URB_BYTES);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.UrbLink = nullptr;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = nullptr;
}

void InitIsoUrb(IsoRequestHolder* holder) {
    PURB urb = UrbOf(holder->block);
    RtlZeroMemory(urb, holder->blockLength);
    urb->UrbHeader.Length = USHORT(holder->blockLength);
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.NumberOfPackets = holder->packetCount;
    urb->UrbIsochronousTransfer.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
}

ULONG SplitRenderPackets(IsoRequestHolder* holder, ULONG frames) {
    PURB urb = UrbOf(holder->block);
    ULONG packets = holder->packetCount;
    ULONG bytesPerFrame = holder->bytesPerFrame;
    for (ULONG i = 0; i < packets; i++) {
        ULONG start = ULONG(ULONGLONG(i) * frames / packets);
        ULONG end = ULONG(ULONGLONG(i + 1) * frames / packets);
        urb->UrbIsochronousTransfer.IsoPacket[i].Offset = start * bytesPerFrame;
        urb->UrbIsochronousTransfer.IsoPacket[i].Length = (end - start) * bytesPerFrame;
    }
    ULONG bytes = frames * bytesPerFrame;
    urb->UrbIsochronousTransfer.TransferBufferLength = bytes;
    return bytes;
}

ULONG SetCapturePackets(IsoRequestHolder* holder, ULONG packetBytes) {
    PURB urb = UrbOf(holder->block);
    ULONG packets = holder->packetCount;
    for (ULONG i = 0; i < packets; i++) urb->UrbIsochronousTransfer.IsoPacket[i].Offset = i * packetBytes;
    return packets * packetBytes;
}

void CTransferPool::InitCommon(PipeRef* poolPipe, CTransfer* array, LONG transfers, LONG limit) {
    pipe = poolPipe;
    inFlight = 0;
    count = transfers;
    maxInFlight = limit;
    first = array;
    KeInitializeSpinLock(&lock);
}

CTransfer* CTransferPool::At(LONG index) {
    auto* p = reinterpret_cast<PUCHAR>(first);
    for (LONG i = 0; i < index; i++) p += reinterpret_cast<CTransfer*>(p)->GetObjectSize();
    return reinterpret_cast<CTransfer*>(p);
}

CTransfer* CTransferPool::TakeFreeLocked() {
    if (inFlight >= maxInFlight) return nullptr;
    for (LONG i = 0; i < count; i++) {
        CTransfer* transfer = At(i);
        if (!transfer->busy) {
            InterlockedIncrement(&inFlight);
            return transfer;
        }
    }
    return nullptr;
}

CTransfer* CTransferPool::TakeFree() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    CTransfer* transfer = TakeFreeLocked();
    if (transfer) transfer->busy = 1;
    return transfer;
}

void CTransferPool::Return(CTransfer* transfer) {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    if (!transfer->busy) return;
    transfer->busy = 0;
    if (InterlockedDecrement(&inFlight) < 0) InterlockedExchange(&inFlight, 0);
}

ULONG CTransferPool::IsIdle() {
    CSpinLockGuard guard(&lock);
    guard.Acquire();
    return inFlight == 0 ? 1 : 0;
}

static_assert(IN_TRANSFER_COUNT <= OUT_TRANSFER_COUNT, "CancelBusy holds the IRPs of the largest pool");

void CTransferPool::CancelBusy() {
    // The busy transfers are read under the pool's lock, which completions
    // take to return theirs; the cancels go outside it (cancel routines take
    // locks of their own). A transfer that completes in between is at worst
    // cancelled idle, which its next reuse of the IRP clears.
    PIRP busy[OUT_TRANSFER_COUNT];
    LONG found = 0;
    {
        CSpinLockGuard guard(&lock);
        guard.Acquire();
        for (LONG i = 0; i < count && found < OUT_TRANSFER_COUNT; i++) {
            CTransfer* transfer = At(i);
            if (transfer->busy && transfer->irp) busy[found++] = transfer->irp;
        }
    }
    for (LONG i = 0; i < found; i++) IoCancelIrp(busy[i]);
}

void CTransferPool::DestroyAll() {
    for (LONG i = 0; i < count; i++) At(i)->Destroy();
}

void CIsoOutTransferPool::InitOut(CUsbPipe* poolPipe) {
    ClearOutTransfers(this);
    InitCommon(poolPipe, transfers, OUT_TRANSFER_COUNT, OUT_TRANSFER_COUNT);
}

void CIsoInTransferPool::InitIn(CUsbPipe* poolPipe) {
    ClearInTransfers(this);
    InitCommon(poolPipe, transfers, IN_TRANSFER_COUNT, IN_TRANSFERS_IN_FLIGHT);
}

void CSingleTransferPool::InitSingle(PipeRef* poolPipe) {
    ClearSingle();
    InitCommon(poolPipe, transfers, 1, 1);
}

void CSingleTransferPool::ClearSingle() { ClearTransfers(this); }

void ClearOutTransfers(CIsoOutTransferPool* pool) { ClearTransfers(pool); }
void ClearInTransfers(CIsoInTransferPool* pool) { ClearTransfers(pool); }

ULONG CreateOutTransfers(CIsoOutTransferPool* pool, ULONG milliseconds, ULONG bytes, ULONG highSpeed, ULONG channels) {
    return CreateIsoPool(pool, milliseconds, bytes, highSpeed, channels);
}

ULONG CreateInTransfers(CIsoInTransferPool* pool, ULONG milliseconds, ULONG bytes, ULONG highSpeed, ULONG channels) {
    return CreateIsoPool(pool, milliseconds, bytes, highSpeed, channels);
}

void CancelOutTransfers(CIsoOutTransferPool* pool) { pool->CancelBusy(); }
void CancelInTransfers(CIsoInTransferPool* pool) { pool->CancelBusy(); }
