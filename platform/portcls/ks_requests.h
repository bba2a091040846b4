// Kernel-streaming requests inside the port-class framework: property
// requests read with their sizes checked, the filter-level properties every
// port serves from its miniport's filter description (the pin factories, the
// topology, node properties through the nodes' automation tables), the data
// intersection, and the check of a client's data format against a pin's
// ranges.
//
// Everything from the caller is checked for size before a field is read and
// copied before it is parsed, so a caller that changes its buffers while the
// request runs changes nothing here.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include <vector>

namespace zx::portcls {

// A property request of IOCTL_KS_PROPERTY (METHOD_NEITHER): the property
// with its instance data copied, the caller's value buffer as given.
struct PropertyCall {
    std::vector<UCHAR> input;  // the KSPROPERTY and what follows it, copied
    PVOID value = nullptr;     // the caller's buffer
    ULONG valueLength = 0;
    ULONG_PTR information = 0;  // bytes of the answer, or the size asked for

    const KSPROPERTY& Property() const { return *reinterpret_cast<const KSPROPERTY*>(input.data()); }
    ULONG Verb() const { return Property().Flags & ~KSPROPERTY_TYPE_TOPOLOGY; }
    bool Is(const GUID& set, ULONG id) const { return IsEqualGUID(Property().Set, set) && Property().Id == id; }
};

// Reads the request's property: STATUS_INVALID_BUFFER_SIZE when the input is
// shorter than a KSPROPERTY (or unreasonably long).
NTSTATUS ReadPropertyCall(PIRP irp, PropertyCall* call);

// Writes a fixed-size answer: with no value buffer the size is reported with
// STATUS_BUFFER_OVERFLOW, with a short one STATUS_BUFFER_TOO_SMALL.
NTSTATUS Answer(PropertyCall* call, const void* data, ULONG size);
// Reads a value the caller sets: STATUS_BUFFER_TOO_SMALL when it is shorter.
NTSTATUS ReadValue(const PropertyCall& call, void* data, ULONG size);

// The instance counts a filter file keeps of its pin factories.
struct PinCounts {
    std::vector<ULONG> filter;  // pins of this filter, by pin id
    std::vector<ULONG> global;  // pins of every filter of the port, by pin id
};

class CWaveCyclicPin;
class CMidiPin;

// What the framework keeps for a file opened on a subdevice: a filter, or a
// pin opened relative to a filter (the file's FsContext).
struct KsFileRecord {
    enum class Kind { Filter, Pin } kind = Kind::Filter;
    const void* port = nullptr;      // the port that opened it
    std::vector<ULONG> pinCounts;    // a filter's pins by pin id
    KsFileRecord* filter = nullptr;  // a pin's filter
    ULONG pinId = 0;
    CWaveCyclicPin* wavePin = nullptr;
    CMidiPin* midiPin = nullptr;
};

// The filter's own properties: KSPROPSETID_Pin and KSPROPSETID_Topology
// answered from the description (a pin's physical connection from the
// adapter's registrations), node properties (KSPROPERTY_TYPE_TOPOLOGY)
// through the node's automation table. STATUS_NOT_FOUND for a property the
// filter does not have.
NTSTATUS ServeFilterProperty(PIRP irp, PropertyCall* call, const PCFILTER_DESCRIPTOR* description,
                             IMiniport* miniport, const PinCounts& counts, const GUID* defaultCategories,
                             ULONG defaultCategoryCount);

// A property item of an automation table that serves the request's verb, or
// null; with the handler called and its answer's size in call->information.
// STATUS_NOT_FOUND when no item matches.
NTSTATUS ServeAutomationProperty(PIRP irp, PropertyCall* call, const PCAUTOMATION_TABLE* table, PUNKNOWN major,
                                 PVOID minor, ULONG node, ULONG instanceOffset);

// The pin a KSP_PIN request names, checked against the description.
NTSTATUS ReadPinId(const PropertyCall& call, const PCFILTER_DESCRIPTOR* description, ULONG* pinId);

// Whether a client's data format (size given) fits one of the pin's ranges:
// the three GUIDs (a range's wildcards match anything), and for an audio range
// with the wave-format specifier the channels, bits and rate of the format.
bool FormatFitsPin(const KSDATAFORMAT* format, ULONG formatSize, const PCPIN_DESCRIPTOR& pin);

const PCPIN_DESCRIPTOR* PinOf(const PCFILTER_DESCRIPTOR* description, ULONG pinId);

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// The stream headers of IOCTL_KS_WRITE_STREAM or IOCTL_KS_READ_STREAM (the
// request's output buffer), each checked and copied before any is used; a
// read's DataUsed starts at 0.
NTSTATUS ReadStreamHeaders(PIRP irp, bool read, std::vector<KSSTREAM_HEADER>* headers);

// A stream request a pin finished under its lock, completed once the lock is
// released (the completion routines of the caller run at once).
struct StreamCompletion {
    PIRP irp;
    NTSTATUS status;
};
void CompleteStreamRequests(const std::vector<StreamCompletion>& done);

// Marks a stream request pending and gives it the pin's cancel routine, with
// the pin's lock held; false when it was cancelled before the routine was in
// place (the routine will not run: the caller completes it as cancelled).
bool ArmStreamRequest(PIRP irp, PDRIVER_CANCEL cancelRoutine);

// Takes a cancelled request off a pin's queue, with the pin's lock held;
// false when the queue no longer holds it (it is being completed already).
template <class Queue>
bool TakeCancelledRequest(Queue* queue, PIRP irp) {
    for (auto it = queue->begin(); it != queue->end(); ++it)
        if (it->irp == irp) {
            queue->erase(it);
            return true;
        }
    return false;
}

// A spin lock held for a scope.
class CLocked {
public:
    explicit CLocked(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
    ~CLocked() { KeReleaseSpinLock(lock_, old_); }
    CLocked(const CLocked&) = delete;
    CLocked& operator=(const CLocked&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_;
};

}  // namespace zx::portcls
