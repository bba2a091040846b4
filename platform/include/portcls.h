// The port-class audio framework: adapter driver glue, ports and miniports,
// service groups and the filter descriptions miniports publish.
#pragma once

#include "wdm.h"
#include "ks.h"
#include "unknown.h"
#include "stdunk.h"

#define PORTCLASSAPI EXTERN_C

// The framework's own part at the start of an adapter device's extension.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

struct IResourceList;
typedef IResourceList* PRESOURCELIST;

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                                      PDRIVER_ADD_DEVICE AddDevice);
PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize);
PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);

// The framework's power-management interface of an adapter.
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD(QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD(QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;

protected:
    ~IAdapterPowerManagement() = default;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);

#define IMP_IAdapterPowerManagement                                       \
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override; \
    STDMETHODIMP QueryPowerChangeState(POWER_STATE NewStateQuery) override; \
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;


// ---------------------------------------------------------------------------
// Identifiers. The documentation names the class and interface identifiers
// without giving their values; these are the platform's own, and drivers and
// framework only need to agree on them.

DEFINE_GUID(CLSID_PortWaveCyclic, 0x5A1C7E01, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x01);
DEFINE_GUID(CLSID_PortTopology, 0x5A1C7E02, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x02);
DEFINE_GUID(CLSID_PortMidi, 0x5A1C7E03, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x03);

DEFINE_GUID(IID_IPort, 0x5A1C7E10, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x10);
DEFINE_GUID(IID_IPortTopology, 0x5A1C7E11, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x11);
DEFINE_GUID(IID_IPortWaveCyclic, 0x5A1C7E12, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x12);
DEFINE_GUID(IID_IPortMidi, 0x5A1C7E13, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x13);
DEFINE_GUID(IID_IMiniport, 0x5A1C7E20, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x20);
DEFINE_GUID(IID_IMiniportTopology, 0x5A1C7E21, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x21);
DEFINE_GUID(IID_IMiniportWaveCyclic, 0x5A1C7E22, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x22);
DEFINE_GUID(IID_IMiniportMidi, 0x5A1C7E23, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x23);
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0x5A1C7E24, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x24);
DEFINE_GUID(IID_IMiniportMidiStream, 0x5A1C7E25, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x25);
DEFINE_GUID(IID_IDmaChannel, 0x5A1C7E26, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x26);
DEFINE_GUID(IID_IDrmAudioStream, 0x5A1C7E27, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x27);
DEFINE_GUID(IID_IServiceSink, 0x5A1C7E30, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x30);
DEFINE_GUID(IID_IServiceGroup, 0x5A1C7E31, 0x3B2D, 0x4F60, 0x9C, 0x11, 0x6E, 0x2A, 0x40, 0x7D, 0x91, 0x31);

// ---------------------------------------------------------------------------
// Filter descriptions: what a miniport's GetDescription hands the port.

struct _PCPROPERTY_REQUEST;
typedef struct _PCPROPERTY_REQUEST* PPCPROPERTY_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);

// The verbs a property item serves (the KSPROPERTY_TYPE_ flags).
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

struct _PCMETHOD_ITEM;
struct _PCEVENT_ITEM;

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const struct _PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const struct _PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

#define PCFILTER_NODE KSFILTER_NODE

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// A property request as the framework hands it to an item's handler. The
// handler reads Instance (InstanceSize bytes after the KSPROPERTY or KSP_NODE)
// and reads or writes Value; on return ValueSize is the count of bytes the
// answer holds.
typedef struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PVOID MinorTarget;     // the stream for a pin's property, else null
    ULONG Node;            // ULONG(-1) when the request is not for a node
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;            // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST;

// ---------------------------------------------------------------------------
// Service groups: a miniport's request for service reaches every member of
// the group from a deferred procedure call.

DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    STDMETHOD_(void, RequestService)(THIS) PURE;

protected:
    ~IServiceSink() = default;
};
typedef IServiceSink* PSERVICESINK;

DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    STDMETHOD(AddMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;

protected:
    ~IServiceGroup() = default;
};
typedef IServiceGroup* PSERVICEGROUP;

PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

// ---------------------------------------------------------------------------
// Ports (the framework's side of a subdevice) and miniports (the driver's).

struct IRegistryKey;
typedef IRegistryKey* PREGISTRYKEY;
struct IDmaChannel;
typedef IDmaChannel* PDMACHANNEL;
struct IDmaChannelSlave;
typedef IDmaChannelSlave* PDMACHANNELSLAVE;
struct IMiniportWaveCyclicStream;
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;
struct IMiniportMidiStream;
typedef IMiniportMidiStream* PMINIPORTMIDISTREAM;

// What a WaveCyclic stream's DRM content rights say; the package plays no
// protected content and only accepts them.
typedef struct {
    LONG CopyProtect;  // BOOL
    ULONG Reserved;
    LONG DigitalOutputDisable;  // BOOL
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
struct _ADAPTER_OBJECT;
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

// The cyclic buffer of a WaveCyclic stream as the port sees it. CopyTo copies
// into the buffer (Destination lies in it), CopyFrom out of it.
DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
    STDMETHOD(AllocateBuffer)(THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;

protected:
    ~IDmaChannel() = default;
};

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
    STDMETHOD(SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD(SetState)(THIS_ KSSTATE State) PURE;
    STDMETHOD(GetPosition)(THIS_ PULONG Position) PURE;
    STDMETHOD(NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;

protected:
    ~IMiniportWaveCyclicStream() = default;
};

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
    STDMETHOD(SetContentId)(THIS_ ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;

protected:
    ~IDrmAudioStream() = default;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

DECLARE_INTERFACE_(IPort, IUnknown) {
    STDMETHOD(Init)(THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                    PRESOURCELIST ResourceList) PURE;
    STDMETHOD(GetDeviceProperty)(THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                 PVOID PropertyBuffer, PULONG ResultLength) PURE;
    STDMETHOD(NewRegistryKey)(THIS_ PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                              ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                              PULONG Disposition) PURE;

protected:
    ~IPort() = default;
};
typedef IPort* PPORT;

DECLARE_INTERFACE_(IPortTopology, IPort) {
protected:
    ~IPortTopology() = default;
};
typedef IPortTopology* PPORTTOPOLOGY;

DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD(NewSlaveDmaChannel)(THIS_ PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown,
                                  PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                  BOOLEAN DemandMode, DMA_SPEED DmaSpeed) PURE;
    STDMETHOD(NewMasterDmaChannel)(THIS_ PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                   PRESOURCELIST ResourceList, ULONG MaximumLength, BOOLEAN Dma32BitAddresses,
                                   BOOLEAN Dma64BitAddresses, DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) PURE;

protected:
    ~IPortWaveCyclic() = default;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

DECLARE_INTERFACE_(IPortMidi, IPort) {
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(void, RegisterServiceGroup)(THIS_ PSERVICEGROUP ServiceGroup) PURE;

protected:
    ~IPortMidi() = default;
};
typedef IPortMidi* PPORTMIDI;

PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId);

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    STDMETHOD(GetDescription)(THIS_ PPCFILTER_DESCRIPTOR* Description) PURE;
    STDMETHOD(DataRangeIntersection)(THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                     PULONG ResultantFormatLength) PURE;

protected:
    ~IMiniport() = default;
};
typedef IMiniport* PMINIPORT;

// One of the framework's own miniports by class id, with one reference.
PORTCLASSAPI NTSTATUS NTAPI PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);

DECLARE_INTERFACE_(IMiniportTopology, IMiniport) {
    STDMETHOD(Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;

protected:
    ~IMiniportTopology() = default;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
    STDMETHOD(Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    STDMETHOD(NewStream)(THIS_ PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                         ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                         PSERVICEGROUP* ServiceGroup) PURE;

protected:
    ~IMiniportWaveCyclic() = default;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

DECLARE_INTERFACE_(IMiniportMidi, IMiniport) {
    STDMETHOD(Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                    PSERVICEGROUP* ServiceGroup) PURE;
    STDMETHOD_(void, Service)(THIS) PURE;
    STDMETHOD(NewStream)(THIS_ PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                         BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) PURE;

protected:
    ~IMiniportMidi() = default;
};
typedef IMiniportMidi* PMINIPORTMIDI;

// Connections between pins of two subdevices of one adapter that are wired
// in the hardware (a wave filter's output feeding the topology filter).
PORTCLASSAPI NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                         ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin);

#define IMP_IMiniport                                                                                      \
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override;                              \
    STDMETHODIMP DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, \
                                       ULONG OutputBufferLength, PVOID ResultantFormat,                    \
                                       PULONG ResultantFormatLength) override;

#define IMP_IMiniportTopology \
    IMP_IMiniport             \
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

#define IMP_IMiniportWaveCyclic                                                                                 \
    IMP_IMiniport                                                                                               \
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;    \
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,       \
                           ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,      \
                           PSERVICEGROUP* ServiceGroup) override;

#define IMP_IMiniportMidi                                                                                     \
    IMP_IMiniport                                                                                             \
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,                   \
                      PSERVICEGROUP* ServiceGroup) override;                                                  \
    STDMETHODIMP_(void) Service() override;                                                                   \
    STDMETHODIMP NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, \
                           BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) override;

#define IMP_IMiniportWaveCyclicStream                                                  \
    STDMETHODIMP SetFormat(PKSDATAFORMAT DataFormat) override;                        \
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override; \
    STDMETHODIMP SetState(KSSTATE State) override;                                    \
    STDMETHODIMP GetPosition(PULONG Position) override;                               \
    STDMETHODIMP NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;      \
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override;

#define IMP_IDmaChannel                                                                       \
    STDMETHODIMP AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override; \
    STDMETHODIMP_(void) FreeBuffer() override;                                                \
    STDMETHODIMP_(ULONG) TransferCount() override;                                            \
    STDMETHODIMP_(ULONG) MaximumBufferSize() override;                                        \
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override;                                      \
    STDMETHODIMP_(ULONG) BufferSize() override;                                               \
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override;                             \
    STDMETHODIMP_(PVOID) SystemAddress() override;                                            \
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;                               \
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;                               \
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;    \
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;
