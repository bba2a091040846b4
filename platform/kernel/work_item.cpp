// Work items: IoQueueWorkItem runs the routine at PASSIVE_LEVEL on the I/O
// manager's worker thread, with the item's device object referenced from
// the queueing until the routine has returned. An item is queued at most
// once at a time, and is not freed while queued; the routine itself may
// free it, as nothing touches the item after the routine starts.
#include <atomic>

#include "io_private.h"
#include "zx/irql.h"
#include "zx/object.h"
#include "zx/verifier.h"

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    std::atomic<bool> queued;
};

namespace {
const ULONG WORK_ITEM_TAG = 'kWoI';
}  // namespace

EXTERN_C PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), WORK_ITEM_TAG);
    if (!memory) return nullptr;
    auto* item = static_cast<PIO_WORKITEM>(memory);
    item->device = DeviceObject;
    new (&item->queued) std::atomic<bool>(false);
    return item;
}

EXTERN_C VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    if (IoWorkItem->queued.load()) {
        zx::verifier::Report("WORK_ITEM_FREED_WHILE_QUEUED", "IoFreeWorkItem(%p) while it is queued", IoWorkItem);
        return;
    }
    ExFreePoolWithTag(IoWorkItem, WORK_ITEM_TAG);
}

EXTERN_C VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                    WORK_QUEUE_TYPE QueueType, PVOID Context) {
    if (!zx::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem")) return;
    if (IoWorkItem->queued.exchange(true)) {
        zx::verifier::Report("WORK_ITEM_QUEUED_TWICE", "IoQueueWorkItem(%p) while it is already queued", IoWorkItem);
        return;
    }
    PDEVICE_OBJECT device = IoWorkItem->device;
    zx::ob::Reference(device);
    zx::io::detail::PostPassiveWork([IoWorkItem, WorkerRoutine, Context, device] {
        IoWorkItem->queued.store(false);
        WorkerRoutine(device, Context);
        zx::ob::Dereference(device);
    });
}
