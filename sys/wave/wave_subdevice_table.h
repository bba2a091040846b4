// The wave subdevices of a unit, one row each, installed in this order.
#pragma once

#include <ntddk.h>

struct WaveSubdeviceConfig {
    LONG type;            // WAVE_SUBDEVICE_RENDER or WAVE_SUBDEVICE_CAPTURE
    LONG firstSlot;       // first channel-bus channel (0 to 31 in its direction)
    LONG connectorIndex;  // for the topology pin lookup of the physical connections
    LONG playChannels;
    LONG recordChannels;
};
static_assert(sizeof(WaveSubdeviceConfig) == 20, "WaveSubdeviceConfig is five 32-bit fields");

inline constexpr LONG WAVE_SUBDEVICE_RENDER = 1;
inline constexpr LONG WAVE_SUBDEVICE_CAPTURE = 2;
inline constexpr ULONG WAVE_SUBDEVICE_ROWS = 2;

inline const WaveSubdeviceConfig WaveSubdeviceTable[WAVE_SUBDEVICE_ROWS] = {
    {WAVE_SUBDEVICE_RENDER, 0, 0, 2, 0},   // WaveOut1-1
    {WAVE_SUBDEVICE_CAPTURE, 0, 0, 0, 2},  // WaveIn1-1
};
