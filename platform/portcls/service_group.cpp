// Service groups. A request for service may come at DISPATCH_LEVEL from a
// caller that holds its own spin lock (a miniport's Notify from its transfer
// completion), so the members are never called there: the request queues
// the group's deferred procedure call, which calls every member's
// RequestService once however many requests came before it ran.
//
// Members are not referenced by the group: each member removes itself
// before it goes. The members are called with the group's lock held, so a
// RemoveMember that returns guarantees that the member is not being called.
// A member must therefore not add or remove members from its RequestService.
#include <portcls.h>

#include <vector>

#include "zx/irql.h"

namespace {

const ULONG kServiceGroupTag = 'wNcP';  // shows as "PcNw"

class CServiceGroup : public CUnknown, public IServiceGroup {
public:
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer) {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&dpc_, ServiceDpc, this);
    }
    ~CServiceGroup() override {
        if (delayed_) KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        // A DPC that already left the queue may still be running.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    }

    DECLARE_STD_UNKNOWN()

    STDMETHODIMP_(void) RequestService() override { KeInsertQueueDpc(&dpc_, nullptr, nullptr); }

    STDMETHODIMP AddMember(PSERVICESINK sink) override {
        if (!sink) return STATUS_INVALID_PARAMETER;
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
        members_.push_back(sink);
        KeReleaseSpinLock(&lock_, old);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
        for (auto it = members_.begin(); it != members_.end(); ++it)
            if (*it == sink) {
                members_.erase(it);
                break;
            }
        KeReleaseSpinLock(&lock_, old);
    }

    // Delayed service runs through a timer whose expiry queues the same
    // deferred procedure call. The delay is a timer due time: negative for a
    // time relative to now, in 100-nanosecond units.
    STDMETHODIMP_(void) SupportDelayedService() override {
        if (delayed_) return;
        KeInitializeTimer(&timer_);
        delayed_ = true;
    }
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override {
        if (!delayed_) return;
        LARGE_INTEGER due;
        due.QuadPart = LONGLONG(ullDelay);
        KeSetTimer(&timer_, due, &dpc_);
    }
    STDMETHODIMP_(void) CancelDelayedService() override {
        if (delayed_) KeCancelTimer(&timer_);
    }

private:
    static void ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* group = static_cast<CServiceGroup*>(context);
        KeAcquireSpinLockAtDpcLevel(&group->lock_);
        for (PSERVICESINK sink : group->members_) sink->RequestService();
        KeReleaseSpinLockFromDpcLevel(&group->lock_);
    }

    KSPIN_LOCK lock_;
    KDPC dpc_;
    KTIMER timer_;
    bool delayed_ = false;
    std::vector<PSERVICESINK> members_;
};

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IServiceSink) ||
        IsEqualGUIDAligned(InterfaceId, IID_IServiceGroup)) {
        *Interface = static_cast<IServiceGroup*>(this);
        static_cast<PUNKNOWN>(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (!OutServiceGroup) return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    auto* group = new (NonPagedPool, kServiceGroupTag) CServiceGroup(OuterUnknown);
    if (!group) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = static_cast<IServiceGroup*>(group);
    group->AddRef();
    return STATUS_SUCCESS;
}
