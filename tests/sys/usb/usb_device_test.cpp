// The driver's USB device layer against the simulated bus and instrument:
// bring-up, pipes, the attachment queries and the failures of each step.
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "public/device_info_records.h"
#include "settings/settings_store.h"
#include "usb/transfer_test_util.h"
#include "usb/usb_device.h"
#include "zx/fault_injection.h"
#include "zx/instrument.h"
#include "zx/registry.h"
#include "zx/usb_bus.h"

namespace zx::test {
namespace {

using zx::usb::WireRecord;

// The standard requests of the default pipe, in the order they crossed.
struct Request {
    uint8_t requestType, request;
    uint16_t value, index, length;
    bool operator==(const Request&) const = default;
};

std::vector<Request> SetupRequests(zx::usb::Port& port) {
    std::vector<Request> out;
    for (const auto& w : port.Wire())
        if (w.kind == WireRecord::Kind::Setup)
            out.push_back({w.setup.requestType, w.setup.request, w.setup.value, w.setup.index, w.setup.length});
    return out;
}

const uint8_t kGetDescriptor = 0x06, kSetConfiguration = 0x09, kSetInterface = 0x0B;

class UsbDeviceTest : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
    }
    CUsbAudioDevice& Device(int unit) { return InstanceOf(unit)->device; }
};

TEST_F(UsbDeviceTest, BringUpSendsTheExpectedRequests) {
    int unit = PlugStartedUnit();
    uint16_t total = Device(unit).usb.configurationDescriptor->wTotalLength;
    ASSERT_LT(total, 136) << "this instrument's configuration fits the first read";
    std::vector<Request> expected = {
        {0x80, kGetDescriptor, 0x0100, 0, 18},    {0x80, kGetDescriptor, 0x0200, 0, 136},
        {0x80, kGetDescriptor, 0x0200, 0, total}, {0x00, kSetConfiguration, 1, 0, 0},
        {0x01, kSetInterface, 0, 2, 0},           {0x01, kSetInterface, 0, 0, 0},
        {0x01, kSetInterface, 0, 1, 0},
    };
    EXPECT_EQ(SetupRequests(machine.UsbPort(unit)), expected);
    EXPECT_EQ(Device(unit).usb.configurationLength, total);
    EXPECT_EQ(Device(unit).usb.deviceDescriptor->bLength, 18);
    EXPECT_NE(Device(unit).usb.configurationHandle, nullptr);
    EXPECT_EQ(Device(unit).config.sampleRate, 44100u);
    EXPECT_EQ(Device(unit).config.runAltSetting, 1);
    EXPECT_EQ(Device(unit).config.idleAltSetting, 0);
    EXPECT_EQ(Device(unit).config.hasRenderInterface, 1u);
}

// Requests go to the device below the adapter device, so a lower filter
// sees every one, and transfer IRPs carry a location for each device of the
// stack below the driver. A unit without a filter sends to its physical
// device object, which is then the device below.
TEST_F(UsbDeviceTest, RequestsGoDownTheStackThroughALowerFilter) {
    int filtered = PlugStartedUnit();
    int plain = PlugStartedUnit();
    zx::machine::LowerFilter* filter = machine.LowerFilterOf(filtered);
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(machine.LowerFilterOf(plain), nullptr);
    EXPECT_EQ(Device(filtered).usb.lowerDevice, filter->device);
    EXPECT_EQ(Device(plain).usb.lowerDevice, machine.PhysicalDevice(plain));
    // The bring-up's requests and the MIDI reader's first read.
    EXPECT_EQ(filter->urbs.load(), SetupRequests(machine.UsbPort(filtered)).size() + 1)
        << "every request of the bring-up passed the filter";
    EXPECT_EQ(Device(filtered).usb.renderPipe.GetIrpStackSize(), filter->device->StackSize + 1);
    EXPECT_EQ(Device(filtered).usb.renderPipe.GetIrpStackSize(), machine.PhysicalDevice(filtered)->StackSize + 2);
    const uint64_t before = filter->urbs.load();
    ASSERT_EQ(Device(filtered).usb.renderPipe.Start(), 1u);
    Device(filtered).usb.renderPipe.Stop();
    EXPECT_EQ(filter->urbs.load(), before + 2);
}

TEST_F(UsbDeviceTest, ALongConfigurationIsReadInTwoSteps) {
    zx::hardware::Instrument::Options options;
    options.vendorDescriptorBytes = 200;
    machine.SetUnitOptions(options);
    int unit = PlugStartedUnit();
    uint16_t total = Device(unit).usb.configurationDescriptor->wTotalLength;
    ASSERT_GT(total, 136);
    std::vector<uint16_t> lengths;
    std::vector<size_t> moved;
    for (const auto& w : machine.UsbPort(unit).Wire())
        if (w.kind == WireRecord::Kind::Setup && w.setup.request == kGetDescriptor && w.setup.value == 0x0200) {
            lengths.push_back(w.setup.length);
            moved.push_back(w.length);
        }
    EXPECT_EQ(lengths, (std::vector<uint16_t>{136, total}));
    EXPECT_EQ(moved, (std::vector<size_t>{136, total}));
}

TEST_F(UsbDeviceTest, AudioPipesHaveHandlesOnlyWhileStreaming) {
    int unit = PlugStartedUnit();
    CUsbAudioDevice& device = Device(unit);
    zx::usb::Port& port = machine.UsbPort(unit);
    EXPECT_EQ(device.usb.renderPipe.handle, nullptr);
    EXPECT_EQ(device.usb.capturePipe.handle, nullptr);
    EXPECT_NE(device.usb.midiOutPipe.handle, nullptr);
    EXPECT_NE(device.usb.midiInPipe.handle, nullptr);
    EXPECT_NE(device.usb.midiOutPipe.handle, device.usb.midiInPipe.handle);

    port.ClearWire();
    device.usb.renderPipe.Stop();
    EXPECT_TRUE(SetupRequests(port).empty()) << "stopping a pipe that is not started sends nothing";

    ASSERT_EQ(device.usb.renderPipe.Start(), 1u);
    EXPECT_EQ(device.usb.renderPipe.IsStarted(), 1u);
    EXPECT_EQ(port.SelectedAlternateSetting(0), 1);
    device.usb.renderPipe.RefreshHandle();
    EXPECT_NE(device.usb.renderPipe.handle, nullptr);
    EXPECT_EQ(device.usb.renderPipe.handle, device.usb.interfaces[0]->Pipes[0].PipeHandle);

    device.usb.renderPipe.Stop();
    EXPECT_EQ(device.usb.renderPipe.IsStarted(), 0u);
    EXPECT_EQ(port.SelectedAlternateSetting(0), 0);
    device.usb.renderPipe.RefreshHandle();
    EXPECT_EQ(device.usb.renderPipe.handle, nullptr);
}

// The stored MIDI input mode picks the MIDI interface's setting at start; a
// mode the unit has no setting for falls back to setting 0 and stays stored.
TEST_F(UsbDeviceTest, MidiInputModeSelectsTheMidiSetting) {
    const char16_t common[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxwm7394\\Parameters\\Common";
    const struct {
        ULONG stored;
        int selected;
    } cases[] = {{1, 1}, {0, 0}, {7, 0}};
    for (const auto& c : cases) {
        zx::registry::Key key;
        ASSERT_EQ(zx::registry::CreateKey(common, zx::registry::View::Native64, &key), STATUS_SUCCESS);
        zx::registry::SetDword(key, u"MidiInLite", c.stored);
        int unit = PlugStartedUnit();
        EXPECT_EQ(machine.UsbPort(unit).SelectedAlternateSetting(2), c.selected) << c.stored;
        EXPECT_EQ(SettingsStore()->current.midiInLite, c.stored);
        EXPECT_NE(Device(unit).usb.midiInPipe.handle, nullptr) << c.stored;
        machine.RemoveUnit(unit);
    }
}

TEST_F(UsbDeviceTest, HostControllerName) {
    int named = machine.AddHostController(u"Test Host Controller", zx::usb::Speed::Full);
    const std::u16string longName(1500, u'x');
    int longNamed = machine.AddHostController(longName, zx::usb::Speed::Full);
    const struct {
        int controller;
        bool fail;
        std::u16string name;
        ULONG byteLength;
    } cases[] = {
        {named, false, u"Test Host Controller", 40},
        {named, true, u"NoHostName", 20},
        // Cut to what the reply holds: byteLength is what was copied.
        {longNamed, false, longName.substr(0, 1021), 2042},
    };
    for (const auto& c : cases) {
        int unit = machine.PlugUnitOn(c.controller);
        ASSERT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
        machine.UsbPort(unit).FailControllerNameQuery(c.fail);
        auto record = std::make_unique<HostControllerName>();
        memset(record.get(), 0xEE, sizeof(*record));
        EXPECT_EQ(GetHostControllerName(&Device(unit), record.get()), 0u);
        EXPECT_EQ(record->reserved, 0xEEEEEEEEu) << "the first word is not written";
        EXPECT_EQ(record->byteLength, c.byteLength);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record->name), c.byteLength / 2), c.name);
        EXPECT_EQ(record->name[c.byteLength / 2], 0) << "a NUL right after the name";
        machine.RemoveUnit(unit);
    }
}

TEST_F(UsbDeviceTest, HighSpeedQueryAndPortStatus) {
    int high = machine.AddHostController(u"High", zx::usb::Speed::High);
    const struct {
        int controller;
        bool failQuery;
        ULONG highSpeed;
    } cases[] = {{0, false, 0}, {high, false, 1}, {high, true, 0}};
    for (const auto& c : cases) {
        int unit = machine.PlugUnitOn(c.controller, {}, [&] { machine.UsbPort(machine.NextUnit()).FailHighSpeedQuery(c.failQuery); });
        ASSERT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
        EXPECT_EQ(Device(unit).config.highSpeed, c.highSpeed) << c.controller << " " << c.failQuery;
        EXPECT_EQ(machine.UsbPort(unit).BusInterfaceReferences(), 0) << "the interface's reference is given back";
        EXPECT_NE(IsDeviceConnected(&Device(unit)), 0u);
        machine.RemoveUnit(unit);
    }
}

TEST_F(UsbDeviceTest, PipeResetJudgesTheUrbStatus) {
    int unit = PlugStartedUnit();
    CUsbAudioDevice& device = Device(unit);
    // The MIDI-out pipe is idle (the reader keeps the MIDI-in pipe busy).
    EXPECT_EQ(device.usb.midiOutPipe.Reset(), 1u);
    // A pipe handle the bus does not know: the call succeeds, the URB fails.
    PipeRef stale = device.usb.midiOutPipe;
    stale.handle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234);
    EXPECT_EQ(stale.Reset(), 0u);
    // A unit off the bus: not connected any more.
    machine.Instrument(unit).DropOffBus();
    EXPECT_EQ(IsDeviceConnected(&device), 0u);
}

// Every failure of the bring-up fails the start and frees what it made; the
// control device's number is free again for the next unit.
TEST_F(UsbDeviceTest, EachBringUpFailureFailsTheStartCleanly) {
    const struct {
        const char* what;
        std::function<void(zx::hardware::Instrument&)> fault;
    } cases[] = {
        {"device descriptor", [](zx::hardware::Instrument& i) { i.RefuseDescriptor(USB_DEVICE_DESCRIPTOR_TYPE); }},
        {"configuration header", [](zx::hardware::Instrument& i) { i.RefuseDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE); }},
        {"device gone", [](zx::hardware::Instrument& i) { i.DropOffBus(); }},
    };
    for (const auto& c : cases) {
        int unit = machine.PlugUnit({}, [&] { c.fault(machine.Instrument(machine.NextUnit())); });
        EXPECT_EQ(machine.StartStatus(unit), STATUS_INSUFFICIENT_RESOURCES) << c.what;
        EXPECT_FALSE(PathExists(ControlDeviceName(1))) << c.what;
        EXPECT_FALSE(PathExists(ControlLinkName(1))) << c.what;
        EXPECT_EQ(machine.UsbPort(unit).SelectedConfiguration(), 0) << c.what;
        machine.RemoveUnit(unit);
    }
    int good = PlugStartedUnit();
    EXPECT_EQ(InstanceOf(good)->control.number, 1u);
}

// Pool exhausted at each allocation of the start in turn: the descriptors,
// the request blocks, the selections and interface copies, the registry's
// query buffers. Whatever fails, nothing stays behind (the unload report of
// the fixture checks the pool), and a failed start frees its number.
TEST_F(UsbDeviceTest, EveryAllocationFailureOfTheStartIsClean) {
    int failedStarts = 0;
    for (uint32_t n = 1;; n++) {
        ASSERT_LT(n, 200u) << "the start makes fewer allocations than this";
        int unit = machine.PlugUnit([n] { zx::faults::FailNth(zx::faults::Kind::PoolAllocation, n); });
        bool consumed = !zx::faults::Armed(zx::faults::Kind::PoolAllocation);
        zx::faults::Reset();
        if (!NT_SUCCESS(machine.StartStatus(unit))) {
            failedStarts++;
            EXPECT_FALSE(PathExists(ControlDeviceName(1))) << n;
        }
        machine.RemoveUnit(unit);
        EXPECT_FALSE(PathExists(ControlDeviceName(1))) << n;
        if (!consumed) break;
    }
    EXPECT_GT(failedStarts, 5);
}

TEST_F(UsbDeviceTest, RemovalDeconfiguresTheUnit) {
    int unit = PlugStartedUnit();
    zx::usb::Port& port = machine.UsbPort(unit);
    EXPECT_EQ(port.SelectedConfiguration(), 1);
    port.ClearWire();
    machine.RemoveUnit(unit);
    std::vector<Request> sent = SetupRequests(port);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (Request{0x00, kSetConfiguration, 0, 0, 0}));
}

TEST_F(UsbDeviceTest, TransfersRunAgainstTheBusAndCompleteThroughTheirHandler) {
    int unit = PlugStartedUnit();
    CUsbAudioDevice& device = Device(unit);
    zx::hardware::Instrument& instrument = machine.Instrument(unit);
    instrument.SetOutputRecorder(true);
    ASSERT_EQ(device.usb.renderPipe.Start(), 1u);
    device.usb.renderPipe.RefreshHandle();

    // Isochronous OUT: two transfers of 1 ms, 44 and 45 frames.
    CIsoOutTransferPool outPool;
    outPool.InitOut(&device.usb.renderPipe);
    ASSERT_EQ(CreateOutTransfers(&outPool, 1, 48 * 6, 0, 2), 1u);
    ReturningHandler handler;
    handler.pool = &outPool;
    for (ULONG frames : {44u, 45u}) {
        CIsoTransfer* t = static_cast<CIsoTransfer*>(outPool.TakeFree());
        ASSERT_NE(t, nullptr);
        IoReuseIrp(t->irp, STATUS_SUCCESS);
        t->ArmIrp(&handler);
        InitIsoUrb(&t->request);
        PURB urb = static_cast<PURB>(t->request.block.data);
        urb->UrbIsochronousTransfer.PipeHandle = device.usb.renderPipe.handle;
        urb->UrbIsochronousTransfer.TransferBuffer = t->GetBuffer();
        SplitRenderPackets(&t->request, frames);
        ASSERT_EQ(device.usb.renderPipe.SubmitIrp(t->irp), 1u);
    }
    zx::clock::AdvanceMs(10);
    EXPECT_EQ(handler.statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}));
    EXPECT_EQ(outPool.IsIdle(), 1u);
    EXPECT_EQ(instrument.FramesConsumed(), 89u);

    // Bulk OUT on the MIDI pipe: one USB-MIDI event packet.
    CSingleTransferPool midiPool;
    midiPool.InitSingle(&device.usb.midiOutPipe);
    CBulkTransfer& bulk = midiPool.transfers[0];
    ASSERT_EQ(bulk.Create(&device.usb.midiOutPipe, 64), 1u);
    ReturningHandler midiHandler;
    midiHandler.pool = &midiPool;
    {
        CSpinLockGuard guard(&midiPool.lock);
        guard.Acquire();
        ASSERT_EQ(midiPool.TakeFreeLocked(), &bulk);
        bulk.busy = 1;
    }
    const UCHAR packet[4] = {0x09, 0x90, 0x3C, 0x64};
    memcpy(bulk.GetBuffer(), packet, sizeof(packet));
    IoReuseIrp(bulk.irp, STATUS_SUCCESS);
    bulk.ArmIrp(&midiHandler);
    BuildBulkUrb(&bulk.request);
    PURB urb = static_cast<PURB>(bulk.request.block.data);
    urb->UrbBulkOrInterruptTransfer.PipeHandle = device.usb.midiOutPipe.handle;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = bulk.GetBuffer();
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = sizeof(packet);
    ASSERT_EQ(device.usb.midiOutPipe.SubmitIrp(bulk.irp), 1u);
    zx::clock::AdvanceMs(5);
    EXPECT_EQ(midiHandler.statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS}));
    EXPECT_EQ(instrument.RecordedMidiOut(), (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x64}));

    device.usb.renderPipe.Stop();
    outPool.DestroyAll();
    midiPool.DestroyAll();
}

}  // namespace
}  // namespace zx::test
