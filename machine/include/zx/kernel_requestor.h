// A small kernel-mode driver of the machine: it opens a device by its name
// as a driver does (IoGetDeviceObjectPointer), builds device-control
// requests with IoBuildDeviceIoControlRequest, so that their RequestorMode
// is KernelMode and their buffers system-space memory, and waits for each
// one. Its memory comes from non-paged pool; what it allocates it frees
// before the machine's driver unloads. Passive level.
#pragma once

#include <wdm.h>

namespace zx::machine {

class KernelRequestor {
public:
    KernelRequestor();
    ~KernelRequestor();  // closes the device and frees what is still allocated
    KernelRequestor(const KernelRequestor&) = delete;
    KernelRequestor& operator=(const KernelRequestor&) = delete;

    // "\Device\..." or a link; STATUS_SUCCESS once opened.
    NTSTATUS Open(const wchar_t* deviceName);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // A request whose record travels in and out of the system buffer.
    NTSTATUS Send(ULONG code, void* record, ULONG size, ULONG_PTR* information = nullptr);
    // Any request, with its own input and output buffers.
    NTSTATUS Send(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                  ULONG_PTR* information = nullptr);

    // Zero-filled non-paged pool, freed by Free or by the destructor.
    void* Allocate(SIZE_T bytes);
    void Free(void* block);

    PDRIVER_OBJECT Driver() const { return driver_; }

private:
    static const int kBlocks = 16;
    PDRIVER_OBJECT driver_ = nullptr;
    PFILE_OBJECT file_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    void* blocks_[kBlocks] = {};
};

}  // namespace zx::machine
