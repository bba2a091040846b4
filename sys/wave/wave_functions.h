// The wave functions of a unit: the wave subdevice factories, their channel
// buffers and names, and the creation of the wave subdevices from the
// subdevice table (WaveOut1-1, then WaveIn1-1, on every unit).
#pragma once

#include <portcls.h>

#include "wave/channel_buffer.h"
#include "wave/subdevice_factory.h"

class CChannelBus;
class CDeviceConfig;

const ULONG WAVE_FACTORY_CAPACITY = 64;
const ULONG WAVE_BUFFER_CAPACITY = 32;  // per direction
const ULONG WAVE_NAMES_PER_KIND = 16;
const ULONG WAVE_NAME_CHARS = 20;
enum WaveNameKind { WaveNameRender = 0, WaveNameCapture = 1 };

class CWaveFunctionSet {
public:
    CWaveFunctionSet() : subdeviceCount(0), deviceConfig(nullptr), bus(nullptr) {}

    CWaveSubdeviceFactory factories[WAVE_FACTORY_CAPACITY];
    LONG subdeviceCount;  // installed wave subdevices, set when all are
    CChannelBuffer captureBuffers[WAVE_BUFFER_CAPACITY];
    CChannelBuffer renderBuffers[WAVE_BUFFER_CAPACITY];
    CDeviceConfig* deviceConfig;
    CChannelBus* bus;
    WCHAR names[2][WAVE_NAMES_PER_KIND][WAVE_NAME_CHARS];
};

// "WaveOut%d-%d" and "WaveIn%d-%d" with base + 1 and n = 1 to 16.
void BuildWaveSubdeviceNames(WCHAR (*names)[WAVE_NAMES_PER_KIND][WAVE_NAME_CHARS], LONG base);

// Installs the table's rows in order; 1 when all are installed. A row that
// fails ends it at once, leaving the earlier rows registered and
// subdeviceCount as it was.
ULONG CreateWaveSubdevices(CWaveFunctionSet* set, PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter);
