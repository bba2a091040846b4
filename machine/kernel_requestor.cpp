#include "zx/kernel_requestor.h"

#include "zx/io.h"

namespace zx::machine {
namespace {
const ULONG REQUESTOR_TAG = 'qrxZ';
}

KernelRequestor::KernelRequestor() { driver_ = zx::io::CreateDriverObject(L"ZxKernelRequestor"); }

KernelRequestor::~KernelRequestor() {
    Close();
    for (void*& block : blocks_)
        if (block) {
            ExFreePoolWithTag(block, REQUESTOR_TAG);
            block = nullptr;
        }
    if (driver_) zx::io::DeleteDriverObject(driver_);
}

NTSTATUS KernelRequestor::Open(const wchar_t* deviceName) {
    Close();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName);
    return IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file_, &device_);
}

void KernelRequestor::Close() {
    if (!file_) return;
    ObDereferenceObject(file_);
    file_ = nullptr;
    device_ = nullptr;
}

NTSTATUS KernelRequestor::Send(ULONG code, void* record, ULONG size, ULONG_PTR* information) {
    return Send(code, record, size, record, size, information);
}

NTSTATUS KernelRequestor::Send(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                               ULONG_PTR* information) {
    if (!file_) return STATUS_INVALID_HANDLE;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device_, const_cast<void*>(input), inputLength, output,
                                             outputLength, FALSE, &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = file_;
    NTSTATUS status = IoCallDriver(device_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (information) *information = iosb.Information;
    return status;
}

void* KernelRequestor::Allocate(SIZE_T bytes) {
    for (void*& block : blocks_) {
        if (block) continue;
        block = ExAllocatePoolWithTag(NonPagedPool, bytes, REQUESTOR_TAG);
        if (block) RtlZeroMemory(block, bytes);
        return block;
    }
    return nullptr;
}

void KernelRequestor::Free(void* block) {
    for (void*& held : blocks_)
        if (held && held == block) {
            ExFreePoolWithTag(held, REQUESTOR_TAG);
            held = nullptr;
        }
}

}  // namespace zx::machine
