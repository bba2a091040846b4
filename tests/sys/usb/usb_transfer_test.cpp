// Reusable USB transfers and their pools, against a small lower driver that
// keeps every transfer pending until it is cancelled.
#include <gtest/gtest.h>

#include <usbioctl.h>

#include <mutex>
#include <vector>

#include "device/device_object.h"
#include "usb/transfer_test_util.h"
#include "usb/usb_transfer.h"
#include "zx/fault_injection.h"
#include "zx/io.h"
#include "zx/pool.h"

namespace {

// The lower driver: transfer IRPs stay pending, cancellable.
std::mutex g_lock;
std::vector<PIRP> g_pending;

void CancelPending(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto it = g_pending.begin(); it != g_pending.end(); ++it)
            if (*it == irp) {
                g_pending.erase(it);
                break;
            }
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_pending.push_back(irp);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelPending);
    return STATUS_PENDING;
}

class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        since = zx::pool::NextSequence();
        driver = zx::io::CreateDriverObject(L"ZxTestUsbLower");
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerInternalControl;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
        lower->StackSize = 2;
        device.usb.lowerDevice = lower;
        for (CUsbPipe* pipe : {&device.usb.renderPipe, &device.usb.capturePipe}) pipe->device = &device;
        outPool.InitOut(&device.usb.renderPipe);
        inPool.InitIn(&device.usb.capturePipe);
    }
    void TearDown() override {
        outPool.DestroyAll();
        inPool.DestroyAll();
        IoDeleteDevice(lower);
        zx::io::DeleteDriverObject(driver);
        EXPECT_TRUE(zx::pool::Outstanding(since).empty());
    }

    uint64_t since = 0;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    CUsbAudioDevice device;
    CIsoOutTransferPool outPool;
    CIsoInTransferPool inPool;
};

TEST_F(Transfers, PoolsHandOutTransfersUpToTheirLimits) {
    ASSERT_EQ(CreateOutTransfers(&outPool, 1, 45 * 6, 0, 2), 1u);
    ASSERT_EQ(CreateInTransfers(&inPool, 1, 45 * 6, 0, 2), 1u);
    std::vector<CTransfer*> out;
    for (int i = 0; i < OUT_TRANSFER_COUNT; i++) {
        CTransfer* t = outPool.TakeFree();
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(t->busy, 1);
        out.push_back(t);
    }
    EXPECT_EQ(outPool.TakeFree(), nullptr) << "all 16 OUT transfers are busy";
    for (int i = 0; i < IN_TRANSFERS_IN_FLIGHT; i++) ASSERT_NE(inPool.TakeFree(), nullptr) << i;
    EXPECT_EQ(inPool.TakeFree(), nullptr) << "eight IN transfers in flight, though two are idle";
    EXPECT_EQ(inPool.inFlight, IN_TRANSFERS_IN_FLIGHT);

    // Returning a transfer that is not busy changes nothing.
    outPool.Return(out[0]);
    outPool.Return(out[0]);
    EXPECT_EQ(outPool.inFlight, OUT_TRANSFER_COUNT - 1);
    for (size_t i = 1; i < out.size(); i++) outPool.Return(out[i]);
    EXPECT_EQ(outPool.inFlight, 0);
    EXPECT_EQ(outPool.IsIdle(), 1u);
    outPool.Return(out[3]);
    EXPECT_EQ(outPool.inFlight, 0) << "never below 0";
    // The first idle transfer in array order comes first.
    EXPECT_EQ(outPool.TakeFree(), out[0]);
}

TEST_F(Transfers, IsochronousBlocksAndBuffersBySpeed) {
    const struct {
        ULONG ms, highSpeed, bytes;
        ULONG packets, blockLength, bufferBytes;
    } cases[] = {
        {1, 0, 270, 1, 164, 270},
        {3, 0, 3 * 270, 3, 188, 810},
        {3, 1, 3 * 270, 24, 440, 4096},
        {6, 1, 5000, 48, 728, 8192},
    };
    for (const auto& c : cases) {
        CIsoTransfer& t = outPool.transfers[0];
        ASSERT_EQ(CreateIsoTransfer(&t, outPool.pipe, c.ms, c.bytes, c.highSpeed, 2), 1u);
        EXPECT_EQ(t.request.packetCount, c.packets);
        EXPECT_EQ(t.request.blockLength, c.blockLength);
        EXPECT_EQ(t.request.bytesPerFrame, 6u);
        EXPECT_EQ(t.stackSize, 3) << "the lower device's stack plus one";
        EXPECT_NE(t.irp, nullptr);
        const UCHAR* buffer = static_cast<const UCHAR*>(t.GetBuffer());
        for (ULONG i = 0; i < c.bufferBytes; i++) ASSERT_EQ(buffer[i], 0) << "zero-filled";
        auto blocks = zx::pool::Outstanding(since);
        bool found = false;
        for (const auto& b : blocks)
            if (b.address == t.GetBuffer()) {
                found = true;
                EXPECT_EQ(b.size, c.bufferBytes) << c.ms << "/" << c.highSpeed;
            }
        EXPECT_TRUE(found);
        t.Destroy();
        EXPECT_EQ(t.irp, nullptr);
        EXPECT_EQ(t.HasUrb(), 0u);
        EXPECT_EQ(t.HasBuffer(), 0u);
        t.Destroy();  // destroying twice is harmless
    }
}

TEST_F(Transfers, AFailedAllocationUndoesTheWholePool) {
    // Each transfer takes two pool blocks (request and buffer): fail the
    // fifth transfer's buffer, then the third transfer's IRP.
    zx::faults::FailNth(zx::faults::Kind::PoolAllocation, 10);
    EXPECT_EQ(CreateOutTransfers(&outPool, 1, 270, 0, 2), 0u);
    for (auto& t : outPool.transfers) {
        EXPECT_EQ(t.irp, nullptr);
        EXPECT_EQ(t.HasUrb(), 0u);
    }
    zx::faults::Reset();
    zx::faults::FailNth(zx::faults::Kind::IrpAllocation, 3);
    EXPECT_EQ(CreateInTransfers(&inPool, 1, 270, 0, 2), 0u);
    EXPECT_TRUE(zx::pool::Outstanding(since).empty());
}

TEST_F(Transfers, RenderPacketsSpreadTheFramesEvenly) {
    CIsoTransfer& t = outPool.transfers[0];
    ASSERT_EQ(CreateIsoTransfer(&t, outPool.pipe, 1, 4096, 1, 2), 1u);
    InitIsoUrb(&t.request);
    PURB urb = static_cast<PURB>(t.request.block.data);
    EXPECT_EQ(urb->UrbHeader.Length, t.request.blockLength);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(urb->UrbIsochronousTransfer.NumberOfPackets, 8u);
    EXPECT_EQ(urb->UrbIsochronousTransfer.TransferFlags, ULONG(USBD_START_ISO_TRANSFER_ASAP));
    EXPECT_EQ(SplitRenderPackets(&t.request, 45), 270u);
    const ULONG frames[] = {5, 6, 5, 6, 6, 5, 6, 6};
    ULONG offset = 0;
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[i].Offset, offset) << i;
        EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[i].Length, frames[i] * 6) << i;
        offset += frames[i] * 6;
    }
    EXPECT_EQ(urb->UrbIsochronousTransfer.TransferBufferLength, 270u);
    t.Destroy();

    ASSERT_EQ(CreateIsoTransfer(&t, outPool.pipe, 1, 270, 0, 2), 1u);
    InitIsoUrb(&t.request);
    EXPECT_EQ(SplitRenderPackets(&t.request, 44), 264u);
    urb = static_cast<PURB>(t.request.block.data);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[0].Offset, 0u);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[0].Length, 264u);
    EXPECT_EQ(SetCapturePackets(&t.request, 288), 288u);
}

TEST_F(Transfers, CancellingBusyTransfersReachesEveryCompletion) {
    ASSERT_EQ(CreateOutTransfers(&outPool, 1, 270, 0, 2), 1u);
    zx::test::ReturningHandler handler;
    handler.pool = &outPool;
    for (int i = 0; i < 5; i++) {
        CTransfer* t = outPool.TakeFree();
        ASSERT_NE(t, nullptr);
        IoReuseIrp(t->irp, STATUS_SUCCESS);
        t->ArmIrp(&handler);
        InitIsoUrb(static_cast<IsoRequestHolder*>(t->GetUrb()));
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
        EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
        EXPECT_EQ(next->Parameters.Others.Argument1, static_cast<IsoRequestHolder*>(t->GetUrb())->block.data);
        EXPECT_EQ(device.usb.renderPipe.SubmitIrp(t->irp), 1u) << "pending is not an error";
    }
    EXPECT_EQ(outPool.inFlight, 5);
    CancelOutTransfers(&outPool);
    EXPECT_EQ(handler.statuses.size(), 5u);
    for (NTSTATUS s : handler.statuses) EXPECT_EQ(s, STATUS_CANCELLED);
    EXPECT_EQ(outPool.IsIdle(), 1u);
    // The transfers can be sent again at once.
    CTransfer* again = outPool.TakeFree();
    IoReuseIrp(again->irp, STATUS_SUCCESS);
    again->ArmIrp(&handler);
    EXPECT_EQ(device.usb.renderPipe.SubmitIrp(again->irp), 1u);
    CancelOutTransfers(&outPool);
    EXPECT_EQ(handler.statuses.size(), 6u);
}

TEST_F(Transfers, BulkTransferCarriesItsBlockAndBuffer) {
    CSingleTransferPool single;
    device.usb.midiOutPipe.device = &device;
    single.InitSingle(&device.usb.midiOutPipe);
    CBulkTransfer& t = single.transfers[0];
    ASSERT_EQ(t.Create(&device.usb.midiOutPipe, 64), 1u);
    BuildBulkUrb(&t.request);
    PURB urb = static_cast<PURB>(t.request.block.data);
    EXPECT_EQ(urb->UrbHeader.Length, 128);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    {
        CSpinLockGuard guard(&single.lock);
        guard.Acquire();
        CTransfer* taken = single.TakeFreeLocked();
        ASSERT_EQ(taken, &t);
        taken->busy = 1;
        EXPECT_EQ(single.TakeFreeLocked(), nullptr);
    }
    single.Return(&t);
    EXPECT_EQ(single.inFlight, 0);
    single.DestroyAll();
}

}  // namespace
