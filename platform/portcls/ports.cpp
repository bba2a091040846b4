// The framework's ports: topology, wave-cyclic and MIDI. A port is made by
// PcNewPort, bound to its miniport by IPort::Init and registered as a
// subdevice of its adapter device; files opened on the subdevice's name are
// its filter files.
//
// Files. A create without a further name opens a filter; a create relative
// to a filter file with the name KSSTRING_Pin, a backslash and the binary
// KSPIN_CONNECT with its data format opens a pin of that filter, after the
// connection is checked against the pin factory (its id, its interface and
// medium, its instance limits, and the format against its data ranges).
// IOCTL_KS_PROPERTY on a filter is served from the filter description (see
// ks_requests.h); on a pin by the pin; the stream requests go to the pin.
//
// References: the port holds its miniport from a successful Init on, and the
// miniport typically holds the adapter object and its port. The framework's
// removal tells the port that its subdevice is gone (ReleaseChildren); the
// port then releases its miniport, or at the close of the last filter file
// still open, and so the adapter object goes with the last of them.
#include <portcls.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "ks_requests.h"
#include "wave_cyclic_pin.h"
#include "zx/irql.h"
#include "zx/portcls.h"

using zx::portcls::KsFileRecord;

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
            globalCounts_.assign(description->PinCount, 0);
            categories_.clear();
            DefaultCategories(description, &categories_);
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

    NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp, const std::u16string& rest) override {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        if (file->RelatedFileObject) return CreatePinFile(irp, file, rest);
        if (!rest.empty()) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        std::lock_guard<std::mutex> guard(lock_);
        if (!miniport_) return Complete(irp, STATUS_DEVICE_NOT_READY);
        auto* record = new KsFileRecord;
        record->port = this;
        record->pinCounts.assign(description_->PinCount, 0);
        file->FsContext = record;
        ++openFiles_;
        return Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) override {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        auto* record = static_cast<KsFileRecord*>(file->FsContext);
        file->FsContext = nullptr;
        if (record && record->kind == KsFileRecord::Kind::Pin) ClosePin(record);
        delete record;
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
    NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) override {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* record = static_cast<KsFileRecord*>(stack->FileObject->FsContext);
        if (!record) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        if (record->kind == KsFileRecord::Kind::Pin &&
            (code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM)) {
            if (!record->wavePin) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            return record->wavePin->Stream(irp);
        }
        if (code != IOCTL_KS_PROPERTY) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        zx::portcls::PropertyCall call;
        NTSTATUS status = zx::portcls::ReadPropertyCall(irp, &call);
        if (!NT_SUCCESS(status)) return zx::portcls::CompleteRequest(irp, status, 0);
        if (record->kind == KsFileRecord::Kind::Pin) {
            status = record->wavePin ? record->wavePin->ServeProperty(&call) : STATUS_NOT_FOUND;
        } else {
            zx::portcls::PinCounts counts;
            MiniportInterface* miniport;
            const PCFILTER_DESCRIPTOR* description;
            {
                std::lock_guard<std::mutex> guard(lock_);
                counts.filter = record->pinCounts;
                counts.global = globalCounts_;
                miniport = miniport_;
                description = description_;
                if (miniport) miniport->AddRef();
            }
            if (!miniport) return zx::portcls::CompleteRequest(irp, STATUS_DEVICE_NOT_READY, 0);
            status = zx::portcls::ServeFilterProperty(irp, &call, description, miniport, counts, categories_.data(),
                                                      ULONG(categories_.size()));
            miniport->Release();
        }
        return zx::portcls::CompleteRequest(irp, status, call.information);
    }
    void ReleaseChildren() override {
        bool drop;
        {
            std::lock_guard<std::mutex> guard(lock_);
            unregistered_ = true;
            drop = openFiles_ == 0;
        }
        DeviceGone();
        if (drop) DropMiniport();
    }
    // Open pins fail what they hold and refuse more; they close later.
    void DeviceGone() override {
        std::vector<zx::portcls::CWaveCyclicPin*> pins;
        {
            std::lock_guard<std::mutex> guard(lock_);
            deviceGone_ = true;
            pins = pins_;
        }
        for (auto* pin : pins) pin->DeviceRemoved();
    }
    const PCFILTER_DESCRIPTOR* Description() override {
        std::lock_guard<std::mutex> guard(lock_);
        return description_;
    }

protected:
    // Makes the pin of a connection the port checked: a WaveCyclic port
    // opens a stream. Other ports have no pins of their own to make.
    virtual NTSTATUS NewPin(MiniportInterface*, KsFileRecord*, const KSPIN_CONNECT&, const KSDATAFORMAT*, ULONG,
                            bool) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The categories the filter has when its description names none.
    virtual void DefaultCategories(const PCFILTER_DESCRIPTOR*, std::vector<GUID>* categories) {
        categories->push_back(KSCATEGORY_AUDIO);
    }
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
    NTSTATUS CreatePinFile(PIRP irp, PFILE_OBJECT file, const std::u16string& name) {
        auto* filter = static_cast<KsFileRecord*>(file->RelatedFileObject->FsContext);
        if (!filter || filter->port != this || filter->kind != KsFileRecord::Kind::Filter)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        const std::u16string prefix = std::u16string(reinterpret_cast<const char16_t*>(KSSTRING_Pin)) + u"\\";
        if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        // The connection and its format, copied out of the name and checked
        // for size before any field is read. No format needs more than a page.
        const SIZE_T bytes = (name.size() - prefix.size()) * sizeof(char16_t);
        if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) || bytes > sizeof(KSPIN_CONNECT) + 4096)
            return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
        std::vector<LONGLONG> copy((bytes + 7) / 8);
        memcpy(copy.data(), name.data() + prefix.size(), bytes);
        const auto* connect = reinterpret_cast<const KSPIN_CONNECT*>(copy.data());
        const auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
        const ULONG formatSize = format->FormatSize;
        if (formatSize < sizeof(KSDATAFORMAT) || formatSize > bytes - sizeof(KSPIN_CONNECT))
            return Complete(irp, STATUS_INVALID_BUFFER_SIZE);

        std::unique_lock<std::mutex> guard(lock_);
        if (!miniport_ || unregistered_ || deviceGone_) return Complete(irp, STATUS_DEVICE_REMOVED);
        const PCPIN_DESCRIPTOR* pin = zx::portcls::PinOf(description_, connect->PinId);
        if (!pin) return Complete(irp, STATUS_INVALID_PARAMETER);
        NTSTATUS status = CheckConnection(*pin, *connect, format, formatSize, filter);
        if (!NT_SUCCESS(status)) return Complete(irp, status);
        auto* record = new KsFileRecord;
        record->kind = KsFileRecord::Kind::Pin;
        record->port = this;
        record->filter = filter;
        record->pinId = connect->PinId;
        // Both counts are taken before the miniport is asked, so a second
        // create of the same pin meanwhile is refused.
        filter->pinCounts[connect->PinId]++;
        globalCounts_[connect->PinId]++;
        MiniportInterface* miniport = miniport_;
        miniport->AddRef();
        guard.unlock();
        const bool capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        status = NewPin(miniport, record, *connect, format, formatSize, capture);
        miniport->Release();
        guard.lock();
        if (!NT_SUCCESS(status)) {
            filter->pinCounts[connect->PinId]--;
            globalCounts_[connect->PinId]--;
            guard.unlock();
            delete record;
            return Complete(irp, status);
        }
        if (record->wavePin) pins_.push_back(record->wavePin);
        file->FsContext = record;
        ++openFiles_;
        guard.unlock();
        return Complete(irp, STATUS_SUCCESS);
    }

    // With lock_ held.
    NTSTATUS CheckConnection(const PCPIN_DESCRIPTOR& pin, const KSPIN_CONNECT& connect, const KSDATAFORMAT* format,
                             ULONG formatSize, const KsFileRecord* filter) {
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH)
            return STATUS_INVALID_DEVICE_REQUEST;
        // This framework connects sink pins only; a pin to connect to is not
        // served.
        if (connect.PinToHandle) return STATUS_NOT_IMPLEMENTED;
        auto fits = [](const KSIDENTIFIER& wanted, const KSIDENTIFIER* list, ULONG count, const GUID& set, ULONG id) {
            if (count == 0) return IsEqualGUID(wanted.Set, set) && wanted.Id == id;
            for (ULONG i = 0; i < count; i++)
                if (IsEqualGUID(wanted.Set, list[i].Set) && wanted.Id == list[i].Id) return true;
            return false;
        };
        if (!fits(connect.Interface, ks.Interfaces, ks.InterfacesCount, KSINTERFACESETID_Standard,
                  KSINTERFACE_STANDARD_STREAMING) ||
            !fits(connect.Medium, ks.Mediums, ks.MediumsCount, KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE))
            return STATUS_NO_MATCH;
        if (filter->pinCounts[connect.PinId] >= pin.MaxFilterInstanceCount ||
            globalCounts_[connect.PinId] >= pin.MaxGlobalInstanceCount)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (!zx::portcls::FormatFitsPin(format, formatSize, pin)) return STATUS_NO_MATCH;
        return STATUS_SUCCESS;
    }

    void ClosePin(KsFileRecord* record) {
        if (record->wavePin) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (auto it = pins_.begin(); it != pins_.end(); ++it)
                    if (*it == record->wavePin) {
                        pins_.erase(it);
                        break;
                    }
            }
            delete record->wavePin;
            record->wavePin = nullptr;
        }
        std::lock_guard<std::mutex> guard(lock_);
        record->filter->pinCounts[record->pinId]--;
        globalCounts_[record->pinId]--;
    }

    const IID& portId_;
    const IID& miniportId_;
    std::mutex lock_;
    std::vector<ULONG> globalCounts_;
    std::vector<GUID> categories_;
    std::vector<zx::portcls::CWaveCyclicPin*> pins_;
    bool initialising_ = false;
    MiniportInterface* miniport_ = nullptr;
    const PCFILTER_DESCRIPTOR* description_ = nullptr;
    LONG openFiles_ = 0;
    bool unregistered_ = false;
    bool deviceGone_ = false;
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
    void DefaultCategories(const PCFILTER_DESCRIPTOR*, std::vector<GUID>* categories) override {
        categories->push_back(KSCATEGORY_AUDIO);
        categories->push_back(KSCATEGORY_TOPOLOGY);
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
    NTSTATUS NewPin(IMiniportWaveCyclic* miniport, KsFileRecord* record, const KSPIN_CONNECT& connect,
                    const KSDATAFORMAT* format, ULONG formatSize, bool capture) override {
        auto* pin = new zx::portcls::CWaveCyclicPin(connect.PinId, capture, format, formatSize);
        NTSTATUS status = pin->Open(miniport);
        if (!NT_SUCCESS(status)) {
            delete pin;
            return status;
        }
        record->wavePin = pin;
        return STATUS_SUCCESS;
    }
    // A filter with a streaming pin that takes data renders, one that gives
    // data captures.
    void DefaultCategories(const PCFILTER_DESCRIPTOR* d, std::vector<GUID>* categories) override {
        categories->push_back(KSCATEGORY_AUDIO);
        bool render = false, capture = false;
        for (ULONG i = 0; i < d->PinCount; i++) {
            const KSPIN_DESCRIPTOR& ks = zx::portcls::PinOf(d, i)->KsPinDescriptor;
            if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH) continue;
            (ks.DataFlow == KSPIN_DATAFLOW_IN ? render : capture) = true;
        }
        if (render) categories->push_back(KSCATEGORY_RENDER);
        if (capture) categories->push_back(KSCATEGORY_CAPTURE);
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

// The framework of this platform brings no miniports of its own.
PORTCLASSAPI NTSTATUS NTAPI PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID) {
    if (OutMiniport) *OutMiniport = nullptr;
    return STATUS_INVALID_PARAMETER;
}
