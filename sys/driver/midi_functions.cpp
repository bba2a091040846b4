// The MIDI steps of a unit's start.
#include "device/device_object.h"
#include "driver/unit_lifecycle.h"

ULONG StartMidiFunctions(CMidiPart* midi, PDEVICE_OBJECT, PIRP, IAdapterServices*, ULONG) {
    if (!NT_SUCCESS(AllocateMidiTransfers(midi))) return 0;
    StartMidiInReader(midi);
    // Whether the thread started is not checked: without it stalled pipes
    // stay stopped until the unit powers down or goes.
    midi->recoveryThread.Start();
    return 1;
}
