#include "wave/wave_cyclic_stream.h"

#include "settings/device_config.h"
#include "wave/channel_buffer.h"
#include "wave/miniport_wave_cyclic.h"

namespace {
const LONGLONG HUNDRED_NS_PER_SECOND = 10000000;
}

ULONG CWaveCyclicStream::Init(CMiniportWaveCyclic* owner, const PcmFormat* streamFormat, CChannelBuffer* buffer,
                              BOOLEAN capture, ULONG channels) {
    miniport = owner;
    miniport->AddRef();
    maxChannels = channels;
    if (!buffer->OpenShared(streamFormat, capture ? 0 : 1)) return 0;
    channelBuffer = buffer;
    dmaBufferSize = buffer->size;
    dmaBufferAddress = buffer->base;
    return 1;
}

CWaveCyclicStream::~CWaveCyclicStream() {
    if (!miniport) return;
    if (channelBuffer) channelBuffer->CloseShared();
    miniport->Release();
}

NTSTATUS CWaveCyclicStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclicStream))
        *Interface = static_cast<IMiniportWaveCyclicStream*>(this);
    else if (IsEqualGUIDAligned(InterfaceId, IID_IDrmAudioStream))
        *Interface = static_cast<IDrmAudioStream*>(this);
    else if (IsEqualGUIDAligned(InterfaceId, IID_IDmaChannel))
        *Interface = static_cast<IDmaChannel*>(this);
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// IMiniportWaveCyclicStream

NTSTATUS CWaveCyclicStream::SetFormat(PKSDATAFORMAT DataFormat) {
    if (channelBuffer->running.Get()) return STATUS_INVALID_DEVICE_REQUEST;
    // A format change has one answer for every refusal; the reasons
    // ValidateFormat tells apart are for a pin's creation.
    NTSTATUS status = miniport->ValidateFormat(maxChannels, DataFormat);
    if (!NT_SUCCESS(status)) return STATUS_INVALID_PARAMETER;
    PcmFormat streamFormat;
    MakeStreamFormat(DataFormat, &streamFormat);
    // The memory was made for the format in force at open.
    if (!channelBuffer->SetFormat(&streamFormat)) return STATUS_INVALID_PARAMETER;
    return status;
}

ULONG CWaveCyclicStream::SetNotificationFreq(ULONG, PULONG FramingSize) {
    ULONG interval = 0;
    *FramingSize = channelBuffer->GetFraming(&interval);
    return interval;
}

NTSTATUS CWaveCyclicStream::SetState(KSSTATE State) {
    switch (State) {
    case KSSTATE_STOP:
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE:
        if (channelBuffer->running.Get()) channelBuffer->Stop();
        break;
    case KSSTATE_RUN:
        if (!channelBuffer->running.Get()) channelBuffer->Start();
        break;
    default:
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CWaveCyclicStream::GetPosition(PULONG Position) {
    *Position = channelBuffer->position;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveCyclicStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const LONGLONG blockAlign = channelBuffer->format.format.nBlockAlign;
    const LONGLONG rate = miniport->deviceConfig->sampleRate;
    if (blockAlign == 0 || rate == 0) return STATUS_SUCCESS;
    *PhysicalPosition = (HUNDRED_NS_PER_SECOND / blockAlign) * *PhysicalPosition / rate;
    return STATUS_SUCCESS;
}

void CWaveCyclicStream::Silence(PVOID Buffer, ULONG ByteCount) { RtlZeroMemory(Buffer, ByteCount); }

// ---------------------------------------------------------------------------
// IDrmAudioStream

NTSTATUS CWaveCyclicStream::SetContentId(ULONG, PCDRMRIGHTS) { return STATUS_SUCCESS; }

// ---------------------------------------------------------------------------
// IDmaChannel: the channel buffer's memory as it was made at open.

NTSTATUS CWaveCyclicStream::AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) { return STATUS_SUCCESS; }
void CWaveCyclicStream::FreeBuffer() {}
ULONG CWaveCyclicStream::TransferCount() { return dmaBufferSize; }
ULONG CWaveCyclicStream::MaximumBufferSize() { return dmaBufferSize; }
ULONG CWaveCyclicStream::AllocatedBufferSize() { return dmaBufferSize; }
ULONG CWaveCyclicStream::BufferSize() { return dmaBufferSize; }
void CWaveCyclicStream::SetBufferSize(ULONG BufferSize) { dmaBufferSize = BufferSize; }
PVOID CWaveCyclicStream::SystemAddress() { return dmaBufferAddress; }

PHYSICAL_ADDRESS CWaveCyclicStream::PhysicalAddress() {
    PHYSICAL_ADDRESS address;
    address.QuadPart = LONGLONG(ULONG_PTR(dmaBufferAddress));
    return address;
}

PADAPTER_OBJECT CWaveCyclicStream::GetAdapterObject() { return nullptr; }

void CWaveCyclicStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (channelBuffer && channelBuffer->base) RtlCopyMemory(Destination, Source, ByteCount);
}

void CWaveCyclicStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (channelBuffer && channelBuffer->base) RtlCopyMemory(Destination, Source, ByteCount);
}
