// The MIDI steps of a unit's start: the transfers, the MIDI subdevice, the
// reader and the recovery thread, in that order.
#include "device/device_object.h"
#include "driver/unit_lifecycle.h"
#include "wave/adapter_interface.h"

ULONG StartMidiFunctions(CMidiDevice* device, PDEVICE_OBJECT deviceObject, PIRP startIrp,
                         IAdapterServices* adapterServices, ULONG unitIndex) {
    CMidiPart* midi = &device->midi;
    if (!NT_SUCCESS(AllocateMidiTransfers(midi))) return 0;
    if (!CreateMidiSubdevices(&device->midiFunctions, midi, deviceObject, startIrp,
                              adapterServices, unitIndex))
        return 0;
    StartMidiInReader(midi);
    // Whether the thread started is not checked: without it stalled pipes
    // stay stopped until the unit powers down or goes.
    midi->recoveryThread.Start();
    return 1;
}
