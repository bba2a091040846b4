#include "wave/miniport_wave_cyclic.h"

#include "settings/device_config.h"
#include "wave/adapter_interface.h"
#include "wave/channel_buffer.h"
#include "wave/subdevice_factory.h"
#include "wave/wave_cyclic_stream.h"
#include "wave/wave_filter_tables.h"

namespace {

const ULONG STREAM_TAG = 'wNcP';  // shows as "PcNw"
const ULONG MIN_WAVE_FORMAT_SIZE = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);               // 82
const ULONG MIN_EXTENSIBLE_FORMAT_SIZE = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);  // 104
const USHORT EXTENSIBLE_EXTRA_BYTES = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);     // 22
const USHORT STREAM_FORMAT_EXTRA_SIZE = 18;
const USHORT PROPOSED_BITS = 32;
const USHORT PROPOSED_VALID_BITS = 24;

// The wave format after the header; the caller has checked FormatSize.
WAVEFORMATEX WaveFormatOf(const KSDATAFORMAT* format) {
    WAVEFORMATEX wave;
    RtlCopyMemory(&wave, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(wave));
    return wave;
}

}  // namespace

// ---------------------------------------------------------------------------
// The descriptor

ULONG CWaveDescriptorBuilder::Build(const WaveSubdeviceConfig* config, ULONG sampleRate) {
    type = config->type;
    playChannels = config->playChannels;
    recordChannels = config->recordChannels;
    if (type != WAVE_SUBDEVICE_RENDER && type != WAVE_SUBDEVICE_CAPTURE) return 0;
    const bool render = type == WAVE_SUBDEVICE_RENDER;
    pinCount = 2;
    rangeCount = 1;
    const SIZE_T pinsOffset = sizeof(PCFILTER_DESCRIPTOR);
    const SIZE_T rangeOffset = pinsOffset + SIZE_T(pinCount) * sizeof(PCPIN_DESCRIPTOR);
    const SIZE_T pointerOffset = rangeOffset + sizeof(KSDATARANGE_AUDIO);
    if (!memory.Allocate(pointerOffset + sizeof(PKSDATARANGE))) return 0;
    auto* block = static_cast<UCHAR*>(memory.data);
    auto* filter = reinterpret_cast<PCFILTER_DESCRIPTOR*>(block);
    auto* pins = reinterpret_cast<PCPIN_DESCRIPTOR*>(block + pinsOffset);
    auto* range = reinterpret_cast<KSDATARANGE_AUDIO*>(block + rangeOffset);
    auto* rangePointer = reinterpret_cast<PKSDATARANGE*>(block + pointerOffset);

    *range = StreamingRangeTemplate;
    range->MaximumChannels = ULONG(render ? playChannels : recordChannels);
    range->MaximumBitsPerSample = WAVE_MAX_BITS;
    range->MinimumSampleFrequency = sampleRate;
    range->MaximumSampleFrequency = sampleRate;
    *rangePointer = &range->DataRange;

    const PCPIN_DESCRIPTOR* templates = render ? RenderPinTemplates : CapturePinTemplates;
    for (LONG i = 0; i < pinCount; i++) pins[i] = templates[i];
    PCPIN_DESCRIPTOR& streaming = pins[render ? RENDER_STREAMING_PIN : CAPTURE_STREAMING_PIN];
    streaming.KsPinDescriptor.DataRangesCount = ULONG(rangeCount);
    streaming.KsPinDescriptor.DataRanges = rangePointer;

    *filter = render ? RenderFilterTemplate : CaptureFilterTemplate;
    filter->PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter->PinCount = ULONG(pinCount);
    filter->Pins = pins;
    return 1;
}

// ---------------------------------------------------------------------------
// Binding and formats

void BindWaveMiniport(CMiniportWaveCyclic* miniport, CWaveSubdeviceFactory* factory) {
    miniport->factory = factory;
    miniport->renderBuffer = factory->renderBuffer;
    miniport->captureBuffer = factory->captureBuffer;
    miniport->deviceConfig = factory->deviceConfig;
    miniport->config = factory->config;
    if (miniport->renderBuffer) miniport->renderBuffer->owner = miniport;
    if (miniport->captureBuffer) miniport->captureBuffer->owner = miniport;
}

void MakeStreamFormat(const KSDATAFORMAT* format, PcmFormat* pcm) {
    const WAVEFORMATEX wave = WaveFormatOf(format);
    pcm->format.wFormatTag = WAVE_FORMAT_PCM;
    pcm->format.nChannels = wave.nChannels;
    pcm->format.nSamplesPerSec = wave.nSamplesPerSec;
    pcm->format.nAvgBytesPerSec = wave.nAvgBytesPerSec;
    pcm->format.nBlockAlign = wave.nBlockAlign;
    pcm->format.wBitsPerSample = wave.wBitsPerSample;
    pcm->format.cbSize = STREAM_FORMAT_EXTRA_SIZE;
    UpdateSampleType(pcm);
    pcm->format.nBlockAlign = wave.nBlockAlign;
}

NTSTATUS CMiniportWaveCyclic::ValidateFormat(ULONG maxChannels, const KSDATAFORMAT* format) const {
    if (!IsEqualGUIDAligned(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        !IsEqualGUIDAligned(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        return STATUS_NO_MATCH;
    if (format->FormatSize < MIN_WAVE_FORMAT_SIZE) return STATUS_INVALID_PARAMETER;
    const WAVEFORMATEX wave = WaveFormatOf(format);
    if (wave.wFormatTag != WAVE_FORMAT_PCM && wave.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return STATUS_NO_MATCH;
    const bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (extensible && (format->FormatSize < MIN_EXTENSIBLE_FORMAT_SIZE || wave.cbSize < EXTENSIBLE_EXTRA_BYTES))
        return STATUS_INVALID_PARAMETER;
    if (wave.nBlockAlign != ULONG(wave.wBitsPerSample) * wave.nChannels / 8) return STATUS_INVALID_PARAMETER;
    if (wave.nChannels < 2 || wave.nChannels > maxChannels) return STATUS_NO_MATCH;
    if (wave.nSamplesPerSec != deviceConfig->sampleRate) return STATUS_NO_MATCH;
    if (wave.wBitsPerSample != 16 && wave.wBitsPerSample != 24 && wave.wBitsPerSample != 32) return STATUS_NO_MATCH;
    if (extensible) {
        WAVEFORMATEXTENSIBLE x;
        RtlCopyMemory(&x, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(x));
        if (!IsEqualGUIDAligned(x.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return STATUS_NO_MATCH;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// IMiniport

CMiniportWaveCyclic::~CMiniportWaveCyclic() {
    if (adapterServices) adapterServices->Release();
    if (port) port->Release();
    if (serviceGroup) serviceGroup->Release();
    descriptor.memory.Free();
}

NTSTATUS CMiniportWaveCyclic::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclic)) {
        *Interface = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CMiniportWaveCyclic::BuildDescriptor() { return descriptor.Build(config, deviceConfig->sampleRate); }

NTSTATUS CMiniportWaveCyclic::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC Port) {
    if (!BuildDescriptor()) return STATUS_INSUFFICIENT_RESOURCES;
    port = Port;
    port->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterServices, reinterpret_cast<PVOID*>(&adapterServices));
    if (!NT_SUCCESS(status)) {
        if (adapterServices) adapterServices->Release();
        adapterServices = nullptr;
        return status;
    }
    return PcNewServiceGroup(&serviceGroup, nullptr);
}

NTSTATUS CMiniportWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    *Description = descriptor.Filter();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE MatchingDataRange,
                                                    ULONG OutputBufferLength, PVOID ResultantFormat,
                                                    PULONG ResultantFormatLength) {
    const ULONG size = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < size) return STATUS_BUFFER_TOO_SMALL;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE proposal;
    RtlZeroMemory(&proposal, sizeof(proposal));
    RtlCopyMemory(&proposal.DataFormat, MatchingDataRange, sizeof(KSDATAFORMAT));
    proposal.DataFormat.FormatSize = size;
    WAVEFORMATEXTENSIBLE& wave = proposal.WaveFormatExt;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = USHORT(config->type == WAVE_SUBDEVICE_CAPTURE ? config->recordChannels : config->playChannels);
    wave.Format.nSamplesPerSec = deviceConfig->sampleRate;
    wave.Format.nBlockAlign = USHORT(wave.Format.nChannels * PROPOSED_BITS / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * wave.Format.nBlockAlign;
    wave.Format.wBitsPerSample = PROPOSED_BITS;
    wave.Format.cbSize = EXTENSIBLE_EXTRA_BYTES;
    wave.Samples.wValidBitsPerSample = PROPOSED_VALID_BITS;
    wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    proposal.DataFormat.SampleSize = wave.Format.nBlockAlign;
    RtlCopyMemory(ResultantFormat, &proposal, size);
    *ResultantFormatLength = size;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE, ULONG,
                                        BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                        PSERVICEGROUP* ServiceGroup) {
    if (!IS_VALID_WAVEFORMATEX_GUID(&DataFormat->SubFormat)) return STATUS_INVALID_PARAMETER;
    const ULONG maxChannels = ULONG(Capture ? config->recordChannels : config->playChannels);
    // A format the pin does not take is no shortage of memory: the pin's
    // creation fails with the reason. Kernel streaming refuses a connection
    // whose data format no range of the pin takes with STATUS_NO_MATCH
    // (ERROR_NO_MATCH from KsCreatePin), as the port's own range check does.
    NTSTATUS valid = ValidateFormat(maxChannels, DataFormat);
    if (!NT_SUCCESS(valid)) return valid;
    PcmFormat streamFormat;
    MakeStreamFormat(DataFormat, &streamFormat);
    auto* stream = new (NonPagedPool, STREAM_TAG) CWaveCyclicStream(OuterUnknown);
    if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
    stream->NonDelegatingAddRef();
    CChannelBuffer* buffer = Capture ? captureBuffer : renderBuffer;
    NTSTATUS result = STATUS_INSUFFICIENT_RESOURCES;
    if (buffer && stream->Init(this, &streamFormat, buffer, Capture, maxChannels)) {
        *Stream = static_cast<IMiniportWaveCyclicStream*>(stream);
        (*Stream)->AddRef();
        *DmaChannel = static_cast<IDmaChannel*>(stream);
        (*DmaChannel)->AddRef();
        *ServiceGroup = serviceGroup;
        if (serviceGroup) serviceGroup->AddRef();
        result = STATUS_SUCCESS;
    }
    stream->NonDelegatingRelease();
    return result;
}
