// A hostile unit: the device, configuration (its interface and endpoint
// tables), string and other descriptors it reports are the instrument's
// own changed as the fuzzer chose (bytes patched, cut short, replaced by any
// bytes, or stalled), on a full-speed or high-speed port, through bring-up,
// start, Windows audio and MIDI capture clients streaming, and a removal
// orderly or surprise. At the end the driver unloads; anything left behind
// or any check that fired is a finding.
#include <windows.h>

#include <usb.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz_machine.h"
#include "zx/audio_client.h"
#include "zx/clock.h"
#include "zx/instrument.h"
#include "zx/machine.h"
#include "zx/midi_client.h"
#include "zx/usb_bus.h"
#include "zx/win32.h"

namespace {

const uint8_t kDescriptorTypes[] = {USB_DEVICE_DESCRIPTOR_TYPE, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                    USB_STRING_DESCRIPTOR_TYPE, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE,
                                    USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE};

// One change to the descriptors of a type (and index; 0xFF every index).
struct Edit {
    enum Kind { Patch, Cut, Replace } kind;
    uint8_t type, index;
    std::vector<std::pair<uint16_t, uint8_t>> patches;
    uint16_t length = 0;
    std::vector<uint8_t> bytes;

    void Apply(std::vector<uint8_t>* d) const {
        switch (kind) {
        case Patch:
            for (auto [at, value] : patches)
                if (!d->empty()) (*d)[at % d->size()] = value;
            break;
        case Cut: d->resize(std::min<size_t>(d->size(), length)); break;
        case Replace: *d = bytes; break;
        }
    }
};

std::vector<Edit> DecodeEdits(zx::fuzz::Bytes& in) {
    std::vector<Edit> edits(in.U8() % 8);
    for (Edit& e : edits) {
        e.type = kDescriptorTypes[in.U8() % 5];
        e.index = in.U8();
        e.kind = Edit::Kind(in.U8() % 3);
        if (e.kind == Edit::Patch)
            for (int n = 1 + in.U8() % 8; n > 0; n--) e.patches.emplace_back(in.U16(), in.U8());
        else if (e.kind == Edit::Cut) e.length = in.U16();
        else {
            e.bytes.resize(in.U8());
            in.Fill(e.bytes.data(), e.bytes.size());
        }
    }
    return edits;
}

void Stream(zx::machine::Machine& machine, zx::fuzz::Bytes& in) {
    zx::win32::Process process;
    auto scope = process.Enter();
    auto units = zx::audio::FindUnitFilters();
    if (units.empty()) return;
    zx::midi::MidiPin midi;
    zx::audio::WavePin capture;
    const uint8_t what = in.U8();
    if (what & 1) midi.Open(units[0].midi, true);
    std::unique_ptr<zx::audio::StreamTransfer> transfer;
    if (what & 2 && capture.Open(units[0].capture, true, {}) == ERROR_SUCCESS) {
        transfer = std::make_unique<zx::audio::StreamTransfer>(capture, capture.Wave().nAvgBytesPerSec / 100, 4);
        transfer->Record(SIZE_MAX);
        capture.SetState(KSSTATE_RUN);
    }
    for (int ms = in.U8() % 32; ms > 0; ms--) {
        zx::clock::AdvanceMs(1);
        if (what & 1 && midi.Handle() != INVALID_HANDLE_VALUE) midi.Pump();
        if (transfer) transfer->Pump();
    }
    if (what & 4) machine.UnplugUnit(0);  // under the open pins
    transfer.reset();
    capture.Close();
    midi.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zx::fuzz::Bytes in(data, size);
    const uint8_t setup = in.U8();
    auto edits = std::make_shared<std::vector<Edit>>(DecodeEdits(in));
    {
        zx::machine::Machine machine;
        zx::fuzz::LoadDriver(machine);
        zx::hardware::Instrument::Options options;
        options.highSpeedCapable = setup & 1;
        options.descriptorScript = [edits](uint8_t type, uint8_t index, std::vector<uint8_t>* bytes) {
            for (const Edit& e : *edits)
                if (e.type == type && (e.index == 0xFF || e.index == index)) e.Apply(bytes);
        };
        machine.SetUnitOptions(options);
        int controller = setup & 2 ? machine.AddHostController(u"High", zx::usb::Speed::High) : 0;
        int unit = machine.PlugUnitOn(controller);
        if (unit >= 0 && machine.StartStatus(unit) == STATUS_SUCCESS) {
            Stream(machine, in);
            if (machine.IsPlugged(unit)) {
                if (setup & 4) machine.UnplugUnit(unit);
                else machine.RemoveUnit(unit);
            }
        }
        machine.UnloadDriver();
    }
    zx::fuzz::FailOnViolations("the end of the unit");
    return 0;
}
