// A transfer handler as the streams have one: it records each completion's
// status, returns the transfer to its pool and keeps the IRP.
#pragma once

#include <vector>

#include "usb/usb_transfer.h"

namespace zx::test {

class ReturningHandler : public CTransferHandler {
public:
    NTSTATUS OnTransferComplete(PDEVICE_OBJECT, PIRP irp, CTransfer* transfer) override {
        statuses.push_back(irp->IoStatus.Status);
        pool->Return(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CTransferPool* pool = nullptr;
    std::vector<NTSTATUS> statuses;
};

}  // namespace zx::test
