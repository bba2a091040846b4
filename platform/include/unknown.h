// The COM base interface as kernel-mode code sees it: QueryInterface reports
// an NTSTATUS (an HRESULT has the same 32-bit representation).
#pragma once

#include "ntdef.h"

#define STDMETHODCALLTYPE
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0
#define THIS_
#define THIS void
#define DECLARE_INTERFACE(iface) struct __attribute__((may_alias)) iface
#define DECLARE_INTERFACE_(iface, base) struct __attribute__((may_alias)) iface : public base

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

DECLARE_INTERFACE(IUnknown) {
    STDMETHOD(QueryInterface)(THIS_ REFIID InterfaceId, PVOID* Interface) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;
typedef IUnknown* LPUNKNOWN;

#define DEFINE_ABSTRACT_UNKNOWN()                                              \
    STDMETHOD(QueryInterface)(THIS_ REFIID InterfaceId, PVOID* Interface) PURE; \
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;                                      \
    STDMETHOD_(ULONG, Release)(THIS) PURE;
