// Helpers for the port-class tests' own adapter drivers.
#pragma once

#include <portcls.h>

namespace zx::test {

// Makes a port of the class, binds a new miniport of type M and registers it
// under the name; the port is handed to `keep` when it is given, else
// released. With no adapter object the miniport stands in for it.
template <class M>
NTSTATUS InstallSubdevice(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN adapter, REFCLSID portClass, PCWSTR name,
                          PPORT* keep) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status)) return status;
    auto* miniport = new (NonPagedPool) M(nullptr);
    PUNKNOWN miniportUnknown = nullptr;
    miniport->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&miniportUnknown));
    status = port->Init(device, irp, miniportUnknown, adapter ? adapter : miniportUnknown, nullptr);
    miniportUnknown->Release();
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), port);
    if (NT_SUCCESS(status) && keep) *keep = port;
    else port->Release();
    return status;
}

}  // namespace zx::test
