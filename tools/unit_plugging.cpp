/*
 * Plugs one unit and returns its index, or the negative answer if plugging failed. For a rate
 * other than 44,100 Hz a temporary observer on the unit's control requests writes the rate into
 * the driver's device instance during plugging.
 */
#include "unit_plugging.h"

#include <string>

#include "device/device_instance.h"
#include "device/device_kind.h"
#include "zx/machine.h"
#include "zx/portcls.h"

namespace {

// The unit's own delay from output to input, in frames (about 3 ms).
const uint32_t kLoopDelayFrames = 134;
// USB SET_INTERFACE to the MIDI interface: the last step of the driver's USB
// configuration of a unit.
const uint8_t kSetInterface = 11;
const uint16_t kMidiInterface = 2;

}  // namespace

int PlugLoopedUnit(zx::machine::Machine& machine, int index, ULONG rate) {
    zx::hardware::Instrument::Options options;
    options.sampleRate = rate;
    machine.SetUnitOptions(options);
    // Index 1 gives "USB Host Controller 2"; the single digit holds up to index 8.
    const int controller =
        index == 0 ? 0
                   : machine.AddHostController(u"USB Host Controller " + std::u16string(1, char16_t(u'1' + index)),
                                               zx::usb::Speed::Full);
    // Asked beforehand because the callback runs before PlugUnitOn has returned the index.
    const int next = machine.NextUnit();
    const int unit = machine.PlugUnitOn(controller, [&] {
        if (rate == 44100) return;
        PDEVICE_OBJECT pdo = machine.UsbPort(next).Pdo();
        machine.Instrument(next).ObserveControl([pdo, rate](const zx::usb::SetupPacket& setup) {
            if (setup.requestType != 0x01 || setup.request != kSetInterface || setup.index != kMidiInterface) return;
            PDEVICE_OBJECT adapter = zx::portcls::AdapterDeviceOf(pdo);
            CDeviceInstance* instance = adapter ? AdapterExtensionOf(adapter)->instance : nullptr;
            if (instance) instance->device.config.sampleRate = rate;
        });
    });
    if (unit < 0) return unit;
    // Removes the observer, so a later request to the MIDI interface does not write the rate
    // again.
    machine.Instrument(unit).ObserveControl({});
    machine.Instrument(unit).LoopOutputToInput(kLoopDelayFrames);
    return unit;
}
