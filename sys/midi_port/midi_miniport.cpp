#include "midi_port/midi_miniport.h"

#include "midi_port/midi_subdevices.h"
#include "wave/adapter_interface.h"

namespace {

const ULONG STREAM_TAG = 'wNcP';  // shows as "PcNw"

KSDATARANGE_MUSIC MidiStreamRange = {
    {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
      KSDATAFORMAT_SPECIFIER_NONE}},
    KSMUSIC_TECHNOLOGY_PORT,
    0,
    0,
    0xFFFF};
KSDATARANGE MidiBusRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS, KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE MidiStreamRanges[1] = {&MidiStreamRange.DataRange};
PKSDATARANGE MidiBusRanges[1] = {&MidiBusRange};

#define MIDI_STREAMING_PIN(flow)                                                                               \
    {0xFFFFFFFF, 0xFFFFFFFF, 0, nullptr,                                                                      \
     {0, nullptr, 0, nullptr, 1, MidiStreamRanges, flow, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, \
      {0}}}
#define MIDI_BRIDGE_PIN(flow) \
    {0, 0, 0, nullptr,       \
     {0, nullptr, 0, nullptr, 1, MidiBusRanges, flow, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {0}}}

const PCPIN_DESCRIPTOR OutOnlyPins[2] = {MIDI_STREAMING_PIN(KSPIN_DATAFLOW_IN), MIDI_BRIDGE_PIN(KSPIN_DATAFLOW_OUT)};
const PCPIN_DESCRIPTOR InOnlyPins[2] = {MIDI_STREAMING_PIN(KSPIN_DATAFLOW_OUT), MIDI_BRIDGE_PIN(KSPIN_DATAFLOW_IN)};
const PCPIN_DESCRIPTOR CombinedPins[4] = {MIDI_STREAMING_PIN(KSPIN_DATAFLOW_IN), MIDI_BRIDGE_PIN(KSPIN_DATAFLOW_OUT),
                                          MIDI_STREAMING_PIN(KSPIN_DATAFLOW_OUT), MIDI_BRIDGE_PIN(KSPIN_DATAFLOW_IN)};
const PCCONNECTION_DESCRIPTOR OutOnlyConnections[1] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};
const PCCONNECTION_DESCRIPTOR InOnlyConnections[1] = {{PCFILTER_NODE, 1, PCFILTER_NODE, 0}};
const PCCONNECTION_DESCRIPTOR CombinedConnections[2] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1},
                                                        {PCFILTER_NODE, 3, PCFILTER_NODE, 2}};

#define MIDI_FILTER(pins, connections)                                                                             \
    {0, nullptr, sizeof(PCPIN_DESCRIPTOR), sizeof(pins) / sizeof(pins[0]), pins, sizeof(PCNODE_DESCRIPTOR), 0, \
     nullptr, sizeof(connections) / sizeof(connections[0]), connections, 0, nullptr}

PCFILTER_DESCRIPTOR OutOnlyFilter = MIDI_FILTER(OutOnlyPins, OutOnlyConnections);
PCFILTER_DESCRIPTOR InOnlyFilter = MIDI_FILTER(InOnlyPins, InOnlyConnections);
PCFILTER_DESCRIPTOR CombinedFilter = MIDI_FILTER(CombinedPins, CombinedConnections);

// The stream query of both stream kinds.
NTSTATUS QueryMidiStream(IMiniportMidiStream* stream, REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniportMidiStream)) {
        *Interface = stream;
        stream->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS UnsupportedReadWrite(PULONG count) {
    if (count) *count = 0;
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

// ---------------------------------------------------------------------------
// CMiniportMidi

CMiniportMidi::~CMiniportMidi() {
    if (serviceGroup) serviceGroup->Release();
    if (port) port->Release();
    if (adapterServices) adapterServices->Release();
}

NTSTATUS CMiniportMidi::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportMidi)) {
        *Interface = static_cast<IMiniportMidi*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CMiniportMidi::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (factory->outPortRecord && factory->inPortRecord)
        *Description = &CombinedFilter;
    else if (factory->outPortRecord)
        *Description = &OutOnlyFilter;
    else if (factory->inPortRecord)
        *Description = &InOnlyFilter;
    else
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportMidi::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CMiniportMidi::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTMIDI Port, PSERVICEGROUP* ServiceGroup) {
    port = Port;
    port->AddRef();
    NTSTATUS status = PcNewServiceGroup(&serviceGroup, nullptr);
    if (!NT_SUCCESS(status) && !serviceGroup) return STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        *ServiceGroup = serviceGroup;
        serviceGroup->AddRef();
        port->RegisterServiceGroup(serviceGroup);
        status = UnknownAdapter->QueryInterface(IID_IAdapterServices, reinterpret_cast<PVOID*>(&adapterServices));
    }
    if (!NT_SUCCESS(status)) {
        if (serviceGroup) serviceGroup->Release();
        serviceGroup = nullptr;
        if (*ServiceGroup) (*ServiceGroup)->Release();
        *ServiceGroup = nullptr;
        port->Release();
        port = nullptr;
        if (adapterServices) adapterServices->Release();
        adapterServices = nullptr;
    }
    return status;
}

void CMiniportMidi::Service() {}

// The capture flag alone decides the stream's kind. The creation reference
// is dropped before returning, so a stream that failed is destroyed here and
// undoes only what it did.
NTSTATUS CMiniportMidi::NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG,
                                  BOOLEAN Capture, PKSDATAFORMAT, PSERVICEGROUP* ServiceGroup) {
    *Stream = nullptr;
    *ServiceGroup = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (Capture) {
        if (!factory->inPortRecord) return STATUS_INVALID_PARAMETER;
        auto* stream = new (PoolType, STREAM_TAG) CMidiInStream(OuterUnknown);
        if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
        stream->NonDelegatingAddRef();
        stream->miniport = this;
        AddRef();
        stream->inRecord = factory->inPortRecord;
        if (AttachMidiInStream(stream->inRecord, stream, &stream->node)) {
            *Stream = static_cast<IMiniportMidiStream*>(stream);
            (*Stream)->AddRef();
            *ServiceGroup = serviceGroup;
            if (serviceGroup) serviceGroup->AddRef();
            status = STATUS_SUCCESS;
        }
        stream->NonDelegatingRelease();
        return status;
    }
    if (!factory->outPortRecord) return STATUS_INVALID_PARAMETER;
    auto* stream = new (PoolType, STREAM_TAG) CMidiOutStream(OuterUnknown);
    if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
    stream->NonDelegatingAddRef();
    stream->miniport = this;
    AddRef();
    stream->outRecord = factory->outPortRecord;
    if (OpenMidiOutStream(stream->outRecord, &stream->outPipe, &stream->cable)) {
        *Stream = static_cast<IMiniportMidiStream*>(stream);
        (*Stream)->AddRef();
        status = STATUS_SUCCESS;
    }
    stream->NonDelegatingRelease();
    return status;
}

// ---------------------------------------------------------------------------
// CMidiOutStream

CMidiOutStream::~CMidiOutStream() {
    if (outPipe) {
        CloseMidiOutStream(outRecord);
        token.runningStatus = 0;
        token.heldCount = 0;
        outPipe = nullptr;
    }
    if (miniport) miniport->Release();
}

NTSTATUS CMidiOutStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    return QueryMidiStream(this, InterfaceId, Interface);
}

NTSTATUS CMidiOutStream::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

// A stream that runs again starts without running status or held bytes.
NTSTATUS CMidiOutStream::SetState(KSSTATE State) {
    if (State != state) {
        state = State;
        if (State == KSSTATE_RUN) {
            token.runningStatus = 0;
            token.heldCount = 0;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMidiOutStream::Read(PVOID, ULONG, PULONG BytesRead) { return UnsupportedReadWrite(BytesRead); }

// What the ring has no room for is reported as not written; the port offers
// it again later.
NTSTATUS CMidiOutStream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) {
    ULONG remaining = BytesToWrite;
    WriteMidiOutStream(outPipe, cable, &token, static_cast<const UCHAR*>(BufferAddress), &remaining);
    *BytesWritten = BytesToWrite - remaining;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CMidiInStream

CMidiInStream::~CMidiInStream() {
    if (node) {
        DetachMidiInStream(inRecord, node);
        node = nullptr;
    }
    if (miniport) miniport->Release();
}

NTSTATUS CMidiInStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    return QueryMidiStream(this, InterfaceId, Interface);
}

NTSTATUS CMidiInStream::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

// Only RUN and STOP change whether captured bytes are queued for the stream.
NTSTATUS CMidiInStream::SetState(KSSTATE State) {
    if (State != state) {
        state = State;
        if (State == KSSTATE_RUN) node->active = 1;
        if (State == KSSTATE_STOP) node->active = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMidiInStream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) {
    *BytesRead = ReadMidiInStream(inRecord, node, static_cast<PUCHAR>(BufferAddress), BufferLength);
    return STATUS_SUCCESS;
}

NTSTATUS CMidiInStream::Write(PVOID, ULONG, PULONG BytesWritten) { return UnsupportedReadWrite(BytesWritten); }

void CMidiInStream::NotifyCaptureData() { NotifyMidiPort(node); }

void NotifyMidiPort(CMidiInStreamRing* node) {
    auto* stream = static_cast<CMidiInStream*>(node->ownerStream);
    if (!stream) return;
    CMiniportMidi* miniport = stream->miniport;
    if (miniport->port) miniport->port->Notify(miniport->serviceGroup);
}
