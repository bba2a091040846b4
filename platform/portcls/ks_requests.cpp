/*
 * Parses kernel-streaming property and stream requests and answers properties from a miniport's
 * filter description. A request goes through ReadPropertyCall first, because the serving functions
 * rely on the copied input holding at least a KSPROPERTY. ServeFilterProperty then picks a node's
 * automation table, the pin or topology answers, or the filter's own table. The outcome travels as
 * the returned status plus call->information, which the functions here leave in the PropertyCall
 * and do not write to the IRP. The stream helpers further down cover header parsing, cancellation
 * and completion, and depend on the caller for locking.
 */
#include "ks_requests.h"

#include <cstddef>
#include <cstring>

#include "zx/portcls.h"

namespace zx::portcls {
namespace {

// No property request of the framework needs more instance data than this.
const ULONG kMaxPropertyInput = 64 * 1024;

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 84 becomes 91 and then
// 88, while 64 stays 64.
ULONG AlignUp8(ULONG n) { return (n + 7) & ~7u; }

// Stands in as the one-element answer when a pin's descriptor lists no interfaces; kStandardMedium
// does the same for mediums.
const KSPIN_INTERFACE kStandardInterface = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};
const KSPIN_MEDIUM kStandardMedium = {{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}};

// A KSMULTIPLE_ITEM answer of `count` items of `itemSize` bytes each (each
// item padded to 8 bytes when `align`), written by `write(i, destination)`.
template <class Write>
NTSTATUS AnswerMultiple(PropertyCall* call, ULONG count, const ULONG* sizes, bool align, Write write) {
    // The header counts towards the total. Two aligned items of 64 and 84 bytes give 8 + 64 + 88 =
    // 160, with the second item starting at offset 72. The loop that writes the items must advance
    // by the same rule as this one, or items would land outside the buffer.
    ULONG total = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < count; i++) total += align ? AlignUp8(sizes[i]) : sizes[i];
    // A zero length is a query for the size and gets a warning status, whereas a buffer that
    // exists but is too short gets an error. Both report the full size, and neither writes part of
    // the answer.
    if (call->valueLength == 0) {
        call->information = total;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (call->valueLength < total) {
        call->information = total;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The answer is built in zeroed memory and copied out in one go, so the padding between
    // aligned items reaches the caller as zeros rather than as leftover kernel memory.
    std::vector<UCHAR> out(total, 0);
    auto* header = reinterpret_cast<KSMULTIPLE_ITEM*>(out.data());
    header->Size = total;
    header->Count = count;
    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < count; i++) {
        write(i, out.data() + offset);
        offset += align ? AlignUp8(sizes[i]) : sizes[i];
    }
    memcpy(call->value, out.data(), total);
    call->information = total;
    return STATUS_SUCCESS;
}

// Packs items of one type back to back without padding. A count of 0 still gives a valid answer, a
// bare KSMULTIPLE_ITEM whose Size covers only itself.
template <class T>
NTSTATUS AnswerArray(PropertyCall* call, const T* items, ULONG count) {
    std::vector<ULONG> sizes(count, sizeof(T));
    return AnswerMultiple(call, count, sizes.data(), false,
                          [&](ULONG i, UCHAR* to) { memcpy(to, &items[i], sizeof(T)); });
}

// Steps through the nodes by the description's own NodeSize, since its entries may be larger than
// PCNODE_DESCRIPTOR; plain array indexing would then land in the middle of an entry. A NodeSize of
// 0 means the standard size. Returns null for a node number out of range.
const PCNODE_DESCRIPTOR* NodeOf(const PCFILTER_DESCRIPTOR* d, ULONG node) {
    if (!d->Nodes || node >= d->NodeCount) return nullptr;
    ULONG stride = d->NodeSize ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) + SIZE_T(node) * stride);
}

// One-sided match: a wildcard counts only in the pin's range, so a client's format that itself
// carries a wildcard fits only a wildcard range. HeadersFit, which compares two ranges, accepts
// the wildcard on either side.
bool GuidFits(const GUID& rangeGuid, const GUID& formatGuid) {
    return IsEqualGUID(rangeGuid, KSDATAFORMAT_TYPE_WILDCARD) || IsEqualGUID(rangeGuid, formatGuid);
}

// Compares only the three GUIDs. Limits such as channels or sample rates are left to the
// miniport's DataRangeIntersection.
bool HeadersFit(const KSDATARANGE& a, const KSDATARANGE& b) {
    auto fit = [](const GUID& x, const GUID& y) {
        return IsEqualGUID(x, KSDATAFORMAT_TYPE_WILDCARD) || IsEqualGUID(y, KSDATAFORMAT_TYPE_WILDCARD) || IsEqualGUID(x, y);
    };
    return fit(a.MajorFormat, b.MajorFormat) && fit(a.SubFormat, b.SubFormat) && fit(a.Specifier, b.Specifier);
}

// The framework's own intersection, for miniports that leave it to the
// framework: a range without a format specifier gives a plain data format
// with the concrete GUIDs of the two ranges.
NTSTATUS DefaultIntersection(const KSDATARANGE& client, const KSDATARANGE& mine, PropertyCall* call) {
    // A range with a real specifier needs a format block after the header, which cannot be derived
    // here. STATUS_NO_MATCH lets ServeIntersection go on to the next range.
    if (!IsEqualGUID(mine.Specifier, KSDATAFORMAT_SPECIFIER_NONE) &&
        !IsEqualGUID(mine.Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD))
        return STATUS_NO_MATCH;
    // Starts from the pin's range so that its remaining header fields carry over. FormatSize must
    // be reset because the range may be longer than a plain header, while the answer is exactly
    // one KSDATAFORMAT.
    KSDATAFORMAT format = mine;
    format.FormatSize = sizeof(KSDATAFORMAT);
    if (IsEqualGUID(format.MajorFormat, KSDATAFORMAT_TYPE_WILDCARD)) format.MajorFormat = client.MajorFormat;
    if (IsEqualGUID(format.SubFormat, KSDATAFORMAT_TYPE_WILDCARD)) format.SubFormat = client.SubFormat;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return Answer(call, &format, sizeof(format));
}

// Tries the client's ranges in their order and, for each, the pin's ranges in theirs. The first
// pair that yields something other than STATUS_NO_MATCH decides the result, including an error or
// a size query, so the order of both lists expresses preference.
NTSTATUS ServeIntersection(PropertyCall* call, const PCFILTER_DESCRIPTOR* d, ULONG pinId, IMiniport* miniport) {
    const PCPIN_DESCRIPTOR* pin = PinOf(d, pinId);
    // The input is a KSP_PIN, then a KSMULTIPLE_ITEM, then the ranges. With one 64-byte range,
    // items.Size is 72, the list starts at 32 and end is 104.
    ULONG offset = sizeof(KSP_PIN);
    if (call->input.size() < offset + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
    KSMULTIPLE_ITEM items;
    memcpy(&items, call->input.data() + offset, sizeof(items));
    // The list's Size includes its own header and may not reach past the copied input. The
    // subtraction cannot wrap because the check above guarantees more than offset bytes.
    if (items.Size < sizeof(KSMULTIPLE_ITEM) || items.Size > call->input.size() - offset)
        return STATUS_INVALID_BUFFER_SIZE;
    const ULONG end = offset + items.Size;
    offset += sizeof(KSMULTIPLE_ITEM);
    // Every client range must lie inside the list before any is looked at.
    std::vector<ULONG> starts;
    // The client's Count needs no limit of its own: each pass consumes at least a KSDATARANGE, so
    // too large a count runs out of list and fails.
    for (ULONG i = 0; i < items.Count; i++) {
        if (end - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
        ULONG size;
        memcpy(&size, call->input.data() + offset, sizeof(size));
        if (size < sizeof(KSDATARANGE) || size > end - offset) return STATUS_INVALID_BUFFER_SIZE;
        starts.push_back(offset);
        offset += AlignUp8(size);
        // The last range may come without its padding. An 84-byte range at offset 40 in a list
        // ending at 124 would move offset to 128; clamping it to 124 keeps end - offset from
        // wrapping to a huge value.
        if (offset > end) offset = end;
    }
    for (ULONG start : starts) {
        // The client's range, copied to aligned memory of its own.
        ULONG size;
        memcpy(&size, call->input.data() + start, sizeof(size));
        // LONGLONG elements give the 8-byte alignment that the range structure needs, which its
        // place in the input may not have. The count rounds up, so 84 bytes take 11 elements.
        std::vector<LONGLONG> clientCopy((size + 7) / 8);
        memcpy(clientCopy.data(), call->input.data() + start, size);
        auto* client = reinterpret_cast<KSDATARANGE*>(clientCopy.data());
        for (ULONG r = 0; r < pin->KsPinDescriptor.DataRangesCount; r++) {
            PKSDATARANGE mine = pin->KsPinDescriptor.DataRanges[r];
            if (!HeadersFit(*client, *mine)) continue;
            ULONG resultLength = 0;
            NTSTATUS status = miniport->DataRangeIntersection(pinId, client, mine, call->valueLength, call->value,
                                                              &resultLength);
            // STATUS_NOT_IMPLEMENTED is the miniport's way of leaving this pair to the framework.
            // DefaultIntersection sets call->information itself, so resultLength is not used on
            // this path.
            if (status == STATUS_NOT_IMPLEMENTED) {
                status = DefaultIntersection(*client, *mine, call);
                if (status != STATUS_NO_MATCH) return status;
                continue;
            }
            if (status == STATUS_NO_MATCH) continue;
            // Set whatever the status is, so a size query answered by the miniport also reports
            // the length it needs.
            call->information = resultLength;
            return status;
        }
    }
    return STATUS_NO_MATCH;
}

// A pin's physical connection as registered with PcRegisterPhysicalConnection,
// answered at either end of it: the size first (no value buffer), then the
// other filter's pin and kernel symbolic link. A pin with no connection has
// no value for the property.
NTSTATUS ServePhysicalConnection(PIRP irp, PropertyCall* call, ULONG pinId) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The framework's dispatcher keeps the subdevice's interface in the file.
    auto* subdevice = stack->FileObject ? static_cast<IZxSubdeviceFiles*>(stack->FileObject->FsContext2) : nullptr;
    PhysicalConnectionEnd other;
    if (!subdevice || !FindPhysicalConnection(stack->DeviceObject, subdevice, pinId, &other)) return STATUS_NOT_FOUND;
    // The link is sent with its terminating null, and the size counts from SymbolicLinkName's
    // offset because the structure already declares one character there. A link of 10 characters
    // takes 22 bytes after that offset.
    const ULONG linkBytes = ULONG((other.symbolicLink.size() + 1) * sizeof(WCHAR));
    const ULONG size = ULONG(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName)) + linkBytes;
    std::vector<UCHAR> answer(size, 0);
    auto* connection = reinterpret_cast<KSPIN_PHYSICALCONNECTION*>(answer.data());
    connection->Size = size;
    connection->Pin = other.pin;
    memcpy(answer.data() + offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName), other.symbolicLink.c_str(), linkBytes);
    return Answer(call, answer.data(), size);
}

NTSTATUS ServePinProperty(PIRP irp, PropertyCall* call, const PCFILTER_DESCRIPTOR* d, IMiniport* miniport,
                          const PinCounts& counts) {
    // Verb() strips only the topology flag, so a set, a support query or a get combined with
    // another flag is refused here.
    if (call->Verb() != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG id = call->Property().Id;
    // The number of pin factories concerns the whole filter, so it is answered before ReadPinId
    // and a bare KSPROPERTY is enough input.
    if (id == KSPROPERTY_PIN_CTYPES) {
        ULONG count = d->PinCount;
        return Answer(call, &count, sizeof(count));
    }
    ULONG pinId;
    NTSTATUS status = ReadPinId(*call, d, &pinId);
    if (!NT_SUCCESS(status)) return status;
    const PCPIN_DESCRIPTOR* pin = PinOf(d, pinId);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    switch (id) {
    case KSPROPERTY_PIN_DATAFLOW: {
        KSPIN_DATAFLOW flow = ks.DataFlow;
        return Answer(call, &flow, sizeof(flow));
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        KSPIN_COMMUNICATION communication = ks.Communication;
        return Answer(call, &communication, sizeof(communication));
    }
    case KSPROPERTY_PIN_CINSTANCES: {
        // The possible count comes from the descriptor and the current one from the file's counts.
        // A counts vector too short for this pin id reads as 0 open instances.
        KSPIN_CINSTANCES c = {pin->MaxFilterInstanceCount, pinId < counts.filter.size() ? counts.filter[pinId] : 0};
        return Answer(call, &c, sizeof(c));
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES c = {pin->MaxGlobalInstanceCount, pinId < counts.global.size() ? counts.global[pinId] : 0};
        return Answer(call, &c, sizeof(c));
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES: {
        ULONG n = pin->MinFilterInstanceCount;
        return Answer(call, &n, sizeof(n));
    }
    case KSPROPERTY_PIN_DATARANGES: {
        std::vector<ULONG> sizes;
        // Ranges differ in length, so each contributes its own FormatSize and is padded to 8
        // bytes, which keeps the following range aligned for the client.
        for (ULONG r = 0; r < ks.DataRangesCount; r++) sizes.push_back(ks.DataRanges[r]->FormatSize);
        return AnswerMultiple(call, ks.DataRangesCount, sizes.data(), true,
                              [&](ULONG r, UCHAR* to) { memcpy(to, ks.DataRanges[r], sizes[r]); });
    }
    case KSPROPERTY_PIN_INTERFACES:
        return ks.InterfacesCount ? AnswerArray(call, ks.Interfaces, ks.InterfacesCount)
                                  : AnswerArray(call, &kStandardInterface, 1);
    case KSPROPERTY_PIN_MEDIUMS:
        return ks.MediumsCount ? AnswerArray(call, ks.Mediums, ks.MediumsCount) : AnswerArray(call, &kStandardMedium, 1);
    case KSPROPERTY_PIN_CATEGORY:
        if (!ks.Category) return STATUS_NOT_FOUND;
        return Answer(call, ks.Category, sizeof(GUID));
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return ServeIntersection(call, d, pinId, miniport);
    case KSPROPERTY_PIN_PHYSICALCONNECTION: return ServePhysicalConnection(irp, call, pinId);
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS ServeTopologyProperty(PropertyCall* call, const PCFILTER_DESCRIPTOR* d, const GUID* defaults,
                               ULONG defaultCount) {
    if (call->Verb() != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    switch (call->Property().Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES:
        // A description without categories falls back to the defaults supplied by the caller of
        // ServeFilterProperty.
        return d->CategoryCount ? AnswerArray(call, d->Categories, d->CategoryCount)
                                : AnswerArray(call, defaults, defaultCount);
    case KSPROPERTY_TOPOLOGY_NODES: {
        // Node entries hold pointers to their type GUIDs and may be spaced wider than the standard
        // size, so the GUIDs are gathered into a flat array first.
        std::vector<GUID> types;
        for (ULONG n = 0; n < d->NodeCount; n++) types.push_back(*NodeOf(d, n)->Type);
        return AnswerArray(call, types.data(), ULONG(types.size()));
    }
    case KSPROPERTY_TOPOLOGY_CONNECTIONS: {
        std::vector<KSTOPOLOGY_CONNECTION> connections;
        for (ULONG c = 0; c < d->ConnectionCount; c++) {
            const PCCONNECTION_DESCRIPTOR& x = d->Connections[c];
            connections.push_back({x.FromNode, x.FromNodePin, x.ToNode, x.ToNodePin});
        }
        return AnswerArray(call, connections.data(), ULONG(connections.size()));
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

}  // namespace

// The IRP may be freed as soon as it is completed, so both status fields are filled in first and
// the status is returned from the parameter, not read back from the IRP. Callers must not touch
// the IRP afterwards.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Writes only the status, leaving IoStatus.Information as it already stands in the IRP. Call it
// with no pin lock held, since a completion routine may send a new request straight back to the
// pin.
void CompleteStreamRequests(const std::vector<StreamCompletion>& done) {
    for (const StreamCompletion& c : done) {
        c.irp->IoStatus.Status = c.status;
        IoCompleteRequest(c.irp, IO_NO_INCREMENT);
    }
}

bool ArmStreamRequest(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancelRoutine);
    // Cancel is tested after the routine is set, so a cancellation on either side of that step is
    // noticed. Getting the routine back means it was not taken and the caller owns the IRP.
    // Getting null means the canceller has already taken it and it will run, so the result is true
    // and the request must be queued for it to find. The IRP is marked pending either way, so the
    // dispatch routine has to return STATUS_PENDING.
    return !(irp->Cancel && IoSetCancelRoutine(irp, nullptr));
}

NTSTATUS ReadPropertyCall(PIRP irp, PropertyCall* call) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    if (!input || inputLength < sizeof(KSPROPERTY) || inputLength > kMaxPropertyInput) return STATUS_INVALID_BUFFER_SIZE;
    call->input.assign(static_cast<const UCHAR*>(input), static_cast<const UCHAR*>(input) + inputLength);
    call->valueLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    call->value = irp->UserBuffer;
    // A missing buffer counts as length 0 whatever the caller claimed, so later code can test the
    // length alone before using value.
    if (!call->value) call->valueLength = 0;
    return STATUS_SUCCESS;
}

NTSTATUS Answer(PropertyCall* call, const void* data, ULONG size) {
    // Recorded before the length checks so that the caller learns the needed size on failure as
    // well.
    call->information = size;
    if (call->valueLength == 0) return STATUS_BUFFER_OVERFLOW;
    if (call->valueLength < size) return STATUS_BUFFER_TOO_SMALL;
    memcpy(call->value, data, size);
    return STATUS_SUCCESS;
}

NTSTATUS ReadValue(const PropertyCall& call, void* data, ULONG size) {
    // Also covers a missing buffer, whose length ReadPropertyCall has set to 0.
    if (call.valueLength < size) return STATUS_BUFFER_TOO_SMALL;
    memcpy(data, call.value, size);
    return STATUS_SUCCESS;
}

// The counterpart of NodeOf for pins: PinSize is the stride, 0 means the standard entry, and an id
// out of range gives null.
const PCPIN_DESCRIPTOR* PinOf(const PCFILTER_DESCRIPTOR* d, ULONG pinId) {
    if (!d->Pins || pinId >= d->PinCount) return nullptr;
    ULONG stride = d->PinSize ? d->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Pins) + SIZE_T(pinId) * stride);
}

// Leaves *pinId untouched on failure, so callers must check the status before using it.
NTSTATUS ReadPinId(const PropertyCall& call, const PCFILTER_DESCRIPTOR* d, ULONG* pinId) {
    if (call.input.size() < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
    KSP_PIN p;
    memcpy(&p, call.input.data(), sizeof(p));
    if (p.PinId >= d->PinCount) return STATUS_INVALID_PARAMETER;
    *pinId = p.PinId;
    return STATUS_SUCCESS;
}

NTSTATUS ServeAutomationProperty(PIRP irp, PropertyCall* call, const PCAUTOMATION_TABLE* table, PUNKNOWN major,
                                 PVOID minor, ULONG node, ULONG instanceOffset) {
    if (!table || !table->Properties) return STATUS_NOT_FOUND;
    ULONG stride = table->PropertyItemSize ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
    for (ULONG i = 0; i < table->PropertyCount; i++) {
        const auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(
            reinterpret_cast<const UCHAR*>(table->Properties) + SIZE_T(i) * stride);
        // The first entry with this set and id decides the outcome. If it lacks the verb or a
        // handler the request is refused, and later entries for the same property are not tried.
        if (!item->Set || !IsEqualGUID(*item->Set, call->Property().Set) || item->Id != call->Property().Id) continue;
        if (!(item->Flags & call->Verb()) || !item->Handler) return STATUS_INVALID_DEVICE_REQUEST;
        PCPROPERTY_REQUEST request = {};
        request.MajorTarget = major;
        request.MinorTarget = minor;
        request.Node = node;
        request.PropertyItem = item;
        request.Verb = call->Verb();
        // Instance data is what follows the fixed header: 40 bytes of input with an offset of 32
        // leave 8. The input must be at least instanceOffset long or this wraps;
        // ServeFilterProperty checks for a KSP_NODE, and ReadPropertyCall for a KSPROPERTY.
        // Instance points into call->input, so it is valid only as long as the call is.
        request.InstanceSize = ULONG(call->input.size()) - instanceOffset;
        request.Instance = request.InstanceSize ? call->input.data() + instanceOffset : nullptr;
        request.ValueSize = call->valueLength;
        request.Value = call->value;
        request.Irp = irp;
        NTSTATUS status = item->Handler(&request);
        // ValueSize goes in as the buffer's length and comes back as whatever the handler left
        // there, and it is passed on even when the handler fails.
        call->information = request.ValueSize;
        return status;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS ServeFilterProperty(PIRP irp, PropertyCall* call, const PCFILTER_DESCRIPTOR* d, IMiniport* miniport,
                             const PinCounts& counts, const GUID* defaults, ULONG defaultCount) {
    // The topology flag is tested before the property set because it changes the layout of the
    // input to a KSP_NODE. A node request therefore never reaches the pin or topology answers,
    // whatever set it names.
    if (call->Property().Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (call->input.size() < sizeof(KSP_NODE)) return STATUS_INVALID_BUFFER_SIZE;
        KSP_NODE n;
        memcpy(&n, call->input.data(), sizeof(n));
        const PCNODE_DESCRIPTOR* node = NodeOf(d, n.NodeId);
        if (!node) return STATUS_INVALID_PARAMETER;
        return ServeAutomationProperty(irp, call, node->AutomationTable, miniport, nullptr, n.NodeId, sizeof(KSP_NODE));
    }
    if (IsEqualGUID(call->Property().Set, KSPROPSETID_Pin)) return ServePinProperty(irp, call, d, miniport, counts);
    if (IsEqualGUID(call->Property().Set, KSPROPSETID_Topology))
        return ServeTopologyProperty(call, d, defaults, defaultCount);
    // A node of ULONG(-1) tells the handler that the request is for the filter itself and not for
    // one of its nodes.
    return ServeAutomationProperty(irp, call, d->AutomationTable, miniport, nullptr, ULONG(-1), sizeof(KSPROPERTY));
}

bool FormatFitsPin(const KSDATAFORMAT* format, ULONG formatSize, const PCPIN_DESCRIPTOR& pin) {
    // The size is tested first because FormatSize may be read only once a whole header is known to
    // be there. The format's own size must then agree exactly with the length given.
    if (formatSize < sizeof(KSDATAFORMAT) || format->FormatSize != formatSize) return false;
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG r = 0; r < ks.DataRangesCount; r++) {
        const KSDATARANGE* range = ks.DataRanges[r];
        if (!GuidFits(range->MajorFormat, format->MajorFormat) || !GuidFits(range->SubFormat, format->SubFormat) ||
            !GuidFits(range->Specifier, format->Specifier))
            continue;
        // Only a range long enough to hold the audio limits and naming the wave-format specifier
        // is checked further. Another range whose GUIDs match accepts the format outright.
        const bool audioRange = range->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
                                IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        if (!audioRange) return true;
        // From here on a failed test moves to the next range instead of rejecting the format. At
        // 96000 Hz a range of 8000 to 48000 is passed over, but a later one reaching 96000 can
        // still accept it.
        if (formatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) continue;
        WAVEFORMATEX wave;
        memcpy(&wave, reinterpret_cast<const UCHAR*>(format) + sizeof(KSDATAFORMAT), sizeof(wave));
        const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
        if (wave.nChannels > audio->MaximumChannels) continue;
        if (wave.wBitsPerSample < audio->MinimumBitsPerSample || wave.wBitsPerSample > audio->MaximumBitsPerSample)
            continue;
        if (wave.nSamplesPerSec < audio->MinimumSampleFrequency || wave.nSamplesPerSec > audio->MaximumSampleFrequency)
            continue;
        return true;
    }
    return false;
}

// Headers are appended as they pass, so on failure the vector may hold the earlier ones and the
// caller should discard it.
NTSTATUS ReadStreamHeaders(PIRP irp, bool read, std::vector<KSSTREAM_HEADER>* headers) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const auto* in = static_cast<const UCHAR*>(irp->UserBuffer);
    if (!in || length < sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_BUFFER_SIZE;
    for (ULONG offset = 0; offset < length;) {
        KSSTREAM_HEADER h;
        if (length - offset < sizeof(h)) return STATUS_INVALID_BUFFER_SIZE;
        memcpy(&h, in + offset, sizeof(h));
        // A Size of at least one header guarantees that the loop advances, and a multiple of 8
        // keeps the next header aligned. A longer header is allowed, but its extra bytes are
        // skipped and not copied.
        if (h.Size < sizeof(h) || h.Size > length - offset || h.Size % 8 != 0) return STATUS_INVALID_BUFFER_SIZE;
        // Cleared before the check below, so a stale DataUsed in a read request cannot make it
        // fail.
        if (read) h.DataUsed = 0;
        // A null Data pointer is accepted only with a FrameExtent of 0, which then also forces
        // DataUsed to be 0.
        if (h.DataUsed > h.FrameExtent || (h.FrameExtent && !h.Data)) return STATUS_INVALID_PARAMETER;
        headers->push_back(h);
        offset += h.Size;
    }
    return STATUS_SUCCESS;
}

}  // namespace zx::portcls
