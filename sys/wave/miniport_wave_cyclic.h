// The WaveCyclic miniport of a wave subdevice (WaveOut1-1 or WaveIn1-1): it
// describes a two-pin filter built from the subdevice's row and the unit's
// rate, proposes and accepts stream formats, and makes the streams over the
// subdevice's channel buffer. There is no hardware DMA and no resource list:
// the stream plays the DMA channel itself.
//
// Called by the port-class framework at PASSIVE_LEVEL; its fields are
// written only while it is bound and initialised, and read afterwards.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "helpers/kernel_helpers.h"
#include "settings/rate_tables.h"
#include "wave/wave_subdevice_table.h"

class CChannelBuffer;
class CDeviceConfig;
class CWaveSubdeviceFactory;
struct IAdapterServices;

// The filter description of one wave subdevice in one non-paged block: the
// filter descriptor, the pin descriptors, the streaming range and the range
// pointer, one after the other.
class CWaveDescriptorBuilder {
public:
    // 1 when built; 0 when the block could not be allocated.
    ULONG Build(const WaveSubdeviceConfig* config, ULONG sampleRate);
    PPCFILTER_DESCRIPTOR Filter() const { return static_cast<PPCFILTER_DESCRIPTOR>(memory.data); }

    CPoolBuffer memory;
    LONG pinCount;
    LONG rangeCount;
    LONG type;
    LONG playChannels;
    LONG recordChannels;
};

class CMiniportWaveCyclic final : public IMiniportWaveCyclic, public CUnknown {
public:
    explicit CMiniportWaveCyclic(PUNKNOWN outer)
        : CUnknown(outer),
          port(nullptr),
          adapterServices(nullptr),
          serviceGroup(nullptr),
          factory(nullptr),
          renderBuffer(nullptr),
          captureBuffer(nullptr),
          deviceConfig(nullptr),
          config(nullptr) {}
    ~CMiniportWaveCyclic() override;

    DECLARE_STD_UNKNOWN()
    IMP_IMiniportWaveCyclic

        // STATUS_SUCCESS when the format is one the unit can stream with at most
        // maxChannels channels. A refusal says why, as kernel streaming answers
        // a pin's connection: STATUS_INVALID_PARAMETER for a format that is
        // malformed in itself (too short for its wave format, an extensible one
        // without its extension, a block alignment other than channels x bits /
        // 8), STATUS_NO_MATCH for a well-formed one the pin's data range does
        // not take (another type, tag, channel count, rate or sample size). The
        // format's FormatSize says how many bytes of it may be read.
        NTSTATUS
        ValidateFormat(ULONG maxChannels, const KSDATAFORMAT* format) const;
    ULONG BuildDescriptor();

    PPORTWAVECYCLIC port;
    IAdapterServices* adapterServices;
    PSERVICEGROUP serviceGroup;
    CWaveSubdeviceFactory* factory;
    CChannelBuffer* renderBuffer;
    CChannelBuffer* captureBuffer;
    CDeviceConfig* deviceConfig;
    const WaveSubdeviceConfig* config;
    CWaveDescriptorBuilder descriptor;
};

// The stream format of an accepted data format: the wave format's first six
// fields with the tag made PCM, cbSize 18 and the sample-type code, the
// client's block alignment kept.
void MakeStreamFormat(const KSDATAFORMAT* format, PcmFormat* pcm);

// The wave factory's binding: the miniport takes the factory's buffers,
// configuration and row, and each buffer takes the miniport as its owner.
void BindWaveMiniport(CMiniportWaveCyclic* miniport, CWaveSubdeviceFactory* factory);
