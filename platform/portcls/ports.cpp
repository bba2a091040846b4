// The framework's ports: topology, wave-cyclic and MIDI. A port is made by
// PcNewPort, bound to its miniport by IPort::Init and registered as a
// subdevice of its adapter device; files opened on the subdevice's name are
// its filter files.
//
// References: the port holds its miniport from a successful Init on, and the
// miniport typically holds the adapter object and its port. The framework's
// removal tells the port that its subdevice is gone (ReleaseChildren); the
// port then releases its miniport, or at the close of the last filter file
// still open, and so the adapter object goes with the last of them.
#include <portcls.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "zx/irql.h"
#include "zx/portcls.h"

namespace {

const ULONG kPortTag = 'wNcP';  // shows as "PcNw"

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

template <class PortInterface, class MiniportInterface>
class CPort : public CUnknown, public PortInterface, public IZxSubdeviceFiles {
public:
    CPort(PUNKNOWN outer, const IID& portId, const IID& miniportId)
        : CUnknown(outer), portId_(portId), miniportId_(miniportId) {}
    ~CPort() override { DropMiniport(); }

    DECLARE_STD_UNKNOWN()

    // Binds the miniport: its own interface, its Init with the adapter's
    // unknown, then its filter description. Any failure leaves the port
    // unbound and without a miniport reference.
    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override {
        if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IPort::Init")) return STATUS_UNSUCCESSFUL;
        if (!DeviceObject || !UnknownMiniport) return STATUS_INVALID_PARAMETER;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (miniport_ || initialising_) return STATUS_INVALID_DEVICE_REQUEST;
            initialising_ = true;
        }
        MiniportInterface* miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(miniportId_, reinterpret_cast<PVOID*>(&miniport));
        if (NT_SUCCESS(status) && !miniport) status = STATUS_INVALID_PARAMETER;
        PPCFILTER_DESCRIPTOR description = nullptr;
        if (NT_SUCCESS(status)) {
            status = InitMiniport(miniport, UnknownAdapter, ResourceList);
            if (NT_SUCCESS(status)) status = miniport->GetDescription(&description);
            if (NT_SUCCESS(status) && !description) status = STATUS_UNSUCCESSFUL;
            if (!NT_SUCCESS(status)) {
                LeaveServiceGroups();
                miniport->Release();
            }
        }
        std::lock_guard<std::mutex> guard(lock_);
        initialising_ = false;
        if (NT_SUCCESS(status)) {
            miniport_ = miniport;
            description_ = description;
            Bound(miniport);
        }
        return status;
    }

    // The package's miniports read no device property and open no registry
    // key through their port, and the machine keeps no device-property store
    // behind the port, so these are not served.
    STDMETHODIMP GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG ResultLength) override {
        if (ResultLength) *ResultLength = 0;
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                PULONG) override {
        if (OutRegistryKey) *OutRegistryKey = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }

    // A create without a further name part opens the filter. Pins are
    // opened by kernel-streaming pin creates, which this port does not
    // serve: such a create fails with STATUS_NOT_IMPLEMENTED.
    NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp, const std::u16string& rest) override {
        if (!rest.empty()) return Complete(irp, STATUS_NOT_IMPLEMENTED);
        std::lock_guard<std::mutex> guard(lock_);
        if (!miniport_) return Complete(irp, STATUS_DEVICE_NOT_READY);
        ++openFiles_;
        return Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) override {
        bool drop;
        {
            std::lock_guard<std::mutex> guard(lock_);
            --openFiles_;
            drop = unregistered_ && openFiles_ == 0;
        }
        Complete(irp, STATUS_SUCCESS);
        if (drop) DropMiniport();
        return STATUS_SUCCESS;
    }
    void ReleaseChildren() override {
        bool drop;
        {
            std::lock_guard<std::mutex> guard(lock_);
            unregistered_ = true;
            drop = openFiles_ == 0;
        }
        if (drop) DropMiniport();
    }
    const PCFILTER_DESCRIPTOR* Description() override {
        std::lock_guard<std::mutex> guard(lock_);
        return description_;
    }

protected:
    // The port's call of its miniport's Init.
    virtual NTSTATUS InitMiniport(MiniportInterface* miniport, PUNKNOWN adapter, PRESOURCELIST resources) = 0;
    // After a successful Init, with the port's lock held.
    virtual void Bound(MiniportInterface*) {}
    // The port leaves the service groups it joined.
    virtual void LeaveServiceGroups() {}
    // Interfaces beyond IPort, the port's own and the subdevice files.
    virtual PVOID OtherInterface(REFIID) { return nullptr; }

    void DropMiniport() {
        LeaveServiceGroups();
        MiniportInterface* miniport;
        {
            std::lock_guard<std::mutex> guard(lock_);
            miniport = miniport_;
            miniport_ = nullptr;
            description_ = nullptr;
        }
        if (miniport) miniport->Release();
    }

private:
    const IID& portId_;
    const IID& miniportId_;
    std::mutex lock_;
    bool initialising_ = false;
    MiniportInterface* miniport_ = nullptr;
    const PCFILTER_DESCRIPTOR* description_ = nullptr;
    LONG openFiles_ = 0;
    bool unregistered_ = false;
};

template <class PortInterface, class MiniportInterface>
NTSTATUS CPort<PortInterface, MiniportInterface>::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    PUNKNOWN found = nullptr;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IPort) ||
        IsEqualGUIDAligned(InterfaceId, portId_))
        found = static_cast<PortInterface*>(this);
    else if (IsEqualGUIDAligned(InterfaceId, IID_IZxSubdeviceFiles))
        found = static_cast<IZxSubdeviceFiles*>(this);
    else
        found = static_cast<PUNKNOWN>(OtherInterface(InterfaceId));
    *Interface = found;
    if (!found) return STATUS_INVALID_PARAMETER;
    found->AddRef();
    return STATUS_SUCCESS;
}

class CPortTopology : public CPort<IPortTopology, IMiniportTopology> {
public:
    explicit CPortTopology(PUNKNOWN outer) : CPort(outer, IID_IPortTopology, IID_IMiniportTopology) {}

protected:
    NTSTATUS InitMiniport(IMiniportTopology* miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
        return miniport->Init(adapter, resources, this);
    }
};

class CPortWaveCyclic : public CPort<IPortWaveCyclic, IMiniportWaveCyclic> {
public:
    explicit CPortWaveCyclic(PUNKNOWN outer) : CPort(outer, IID_IPortWaveCyclic, IID_IMiniportWaveCyclic) {}

    // Called at DISPATCH_LEVEL, perhaps with the caller's spin lock held:
    // the group serves its members from its deferred procedure call.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup) ServiceGroup->RequestService();
    }

    // A USB unit has no DMA controller: its miniport hands the port its own
    // channel object from NewStream, so the port makes no DMA channels.
    STDMETHODIMP NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                    DMA_SPEED) override {
        if (DmaChannel) *DmaChannel = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN,
                                     DMA_WIDTH, DMA_SPEED) override {
        if (DmaChannel) *DmaChannel = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }

protected:
    NTSTATUS InitMiniport(IMiniportWaveCyclic* miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
        return miniport->Init(adapter, resources, this);
    }
};

// The MIDI port is a member of the service groups its miniport gives it
// (Init's out parameter, RegisterServiceGroup, or both with one group); a
// request for service on one of them calls the miniport's Service.
class CPortMidi : public CPort<IPortMidi, IMiniportMidi>, public IServiceSink {
public:
    explicit CPortMidi(PUNKNOWN outer) : CPort(outer, IID_IPortMidi, IID_IMiniportMidi) {}
    ~CPortMidi() override { LeaveServiceGroups(); }

    // The unknown methods have one body for every base interface.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOuterUnknown()->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

    // Called at DISPATCH_LEVEL, perhaps with the caller's spin lock held.
    // Without a group of its own the request goes to the port's first group.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup) {
            ServiceGroup->RequestService();
            return;
        }
        PSERVICEGROUP group = nullptr;
        {
            std::lock_guard<std::mutex> guard(groupLock_);
            if (!groups_.empty()) group = groups_.front();
            if (group) group->AddRef();
        }
        if (!group) return;
        group->RequestService();
        group->Release();
    }
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override { Join(ServiceGroup); }

    // From a group's deferred procedure call.
    STDMETHODIMP_(void) RequestService() override {
        if (IMiniportMidi* miniport = serviced_.load()) miniport->Service();
    }

protected:
    NTSTATUS InitMiniport(IMiniportMidi* miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
        PSERVICEGROUP group = nullptr;
        NTSTATUS status = miniport->Init(adapter, resources, this, &group);
        // The out parameter carries a reference for the port.
        if (group) {
            if (NT_SUCCESS(status)) Join(group);
            group->Release();
        }
        return status;
    }
    void Bound(IMiniportMidi* miniport) override { serviced_ = miniport; }
    void LeaveServiceGroups() override {
        serviced_ = nullptr;
        std::vector<PSERVICEGROUP> groups;
        {
            std::lock_guard<std::mutex> guard(groupLock_);
            groups.swap(groups_);
        }
        for (PSERVICEGROUP group : groups) {
            group->RemoveMember(this);
            group->Release();
        }
    }
    PVOID OtherInterface(REFIID InterfaceId) override {
        return IsEqualGUIDAligned(InterfaceId, IID_IServiceSink) ? static_cast<IServiceSink*>(this) : nullptr;
    }

private:
    void Join(PSERVICEGROUP group) {
        if (!group) return;
        {
            std::lock_guard<std::mutex> guard(groupLock_);
            for (PSERVICEGROUP g : groups_)
                if (g == group) return;
            group->AddRef();
            groups_.push_back(group);
        }
        group->AddMember(this);
    }

    std::mutex groupLock_;
    std::vector<PSERVICEGROUP> groups_;
    std::atomic<IMiniportMidi*> serviced_{nullptr};
};

template <class Port>
NTSTATUS NewPortObject(PPORT* out) {
    auto* port = new (NonPagedPool, kPortTag) Port(nullptr);
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    return port->NonDelegatingQueryInterface(IID_IPort, reinterpret_cast<PVOID*>(out));
}

}  // namespace

// The port has one reference, the caller's.
PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (!OutPort) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (IsEqualGUIDAligned(ClassId, CLSID_PortTopology)) return NewPortObject<CPortTopology>(OutPort);
    if (IsEqualGUIDAligned(ClassId, CLSID_PortWaveCyclic)) return NewPortObject<CPortWaveCyclic>(OutPort);
    if (IsEqualGUIDAligned(ClassId, CLSID_PortMidi)) return NewPortObject<CPortMidi>(OutPort);
    return STATUS_INVALID_PARAMETER;
}
