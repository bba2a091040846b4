// The wave filters' descriptor tables: the pin, node and connection
// templates of the render (WaveOut) and the capture (WaveIn) filter and their
// data ranges. CMiniportWaveCyclic::BuildDescriptor copies the pins and the
// streaming range and fills in what depends on the unit (channels, rate).
//
//   render filter:  pin 1 (streaming, data in) -> DAC node 0 -> pin 0 (bridge, out)
//   capture filter: pin 1 (bridge, data in)    -> ADC node 0 -> pin 0 (streaming, out)
#pragma once

#include <ksmedia.h>
#include <portcls.h>

// The analog end of a bridge pin.
inline KSDATARANGE AnalogBridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                         KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
inline PKSDATARANGE AnalogBridgeRanges[1] = {&AnalogBridgeRange};

// PCM with a WAVEFORMATEX; channels and the rate are the unit's.
inline constexpr ULONG WAVE_MIN_BITS = 16;
inline constexpr ULONG WAVE_MAX_BITS = 32;
inline const KSDATARANGE_AUDIO StreamingRangeTemplate = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
      KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    0,  // MaximumChannels
    WAVE_MIN_BITS,
    WAVE_MAX_BITS,
    0,  // MinimumSampleFrequency
    0,  // MaximumSampleFrequency
};

// Instance counts: global maximum, filter maximum, filter minimum.
#define WAVE_STREAMING_PIN(flow, name)                                                                         \
    {1, 1, 0, nullptr, {0, nullptr, 0, nullptr, 0, nullptr, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, \
                        name, {0}}}
#define WAVE_BRIDGE_PIN(flow)                                                                                  \
    {0, 0, 0, nullptr, {0, nullptr, 0, nullptr, 1, AnalogBridgeRanges, flow, KSPIN_COMMUNICATION_NONE,         \
                        &KSCATEGORY_AUDIO, nullptr, {0}}}

inline const PCPIN_DESCRIPTOR RenderPinTemplates[2] = {
    WAVE_BRIDGE_PIN(KSPIN_DATAFLOW_OUT),
    WAVE_STREAMING_PIN(KSPIN_DATAFLOW_IN, nullptr),
};
inline const PCPIN_DESCRIPTOR CapturePinTemplates[2] = {
    WAVE_STREAMING_PIN(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO),
    WAVE_BRIDGE_PIN(KSPIN_DATAFLOW_IN),
};
#undef WAVE_STREAMING_PIN
#undef WAVE_BRIDGE_PIN

inline constexpr ULONG RENDER_STREAMING_PIN = 1;
inline constexpr ULONG CAPTURE_STREAMING_PIN = 0;

inline const PCNODE_DESCRIPTOR RenderNodes[1] = {{0, nullptr, &KSNODETYPE_DAC, nullptr}};
inline const PCNODE_DESCRIPTOR CaptureNodes[1] = {{0, nullptr, &KSNODETYPE_ADC, nullptr}};

// The same two connections in both filters.
inline const PCCONNECTION_DESCRIPTOR WaveConnections[2] = {
    {PCFILTER_NODE, 1, 0, 1},
    {0, 0, PCFILTER_NODE, 0},
};

inline const PCFILTER_DESCRIPTOR RenderFilterTemplate = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 0, nullptr, sizeof(PCNODE_DESCRIPTOR), 1, RenderNodes, 2, WaveConnections,
    0, nullptr};
inline const PCFILTER_DESCRIPTOR CaptureFilterTemplate = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 0, nullptr, sizeof(PCNODE_DESCRIPTOR), 1, CaptureNodes, 2, WaveConnections,
    0, nullptr};
