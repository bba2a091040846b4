// The port-class framework's standard IUnknown implementation: a
// non-delegating part keeps the reference count and deletes the object when
// it drops to zero; the interface methods forward to the outer IUnknown.
#pragma once

#include "wdm.h"
#include "unknown.h"

DECLARE_INTERFACE(INonDelegatingUnknown) {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN pUnknownOuter);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // Objects of the framework live in pool; deleting one returns its block.
    static void operator delete(void* p);

private:
    volatile LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
};

// The IUnknown methods of a class derived from CUnknown forward to the outer
// IUnknown (the object itself when it is not aggregated).
#define DECLARE_STD_UNKNOWN()                                                                 \
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;      \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {                           \
        return GetOuterUnknown()->QueryInterface(riid, ppv);                                  \
    }                                                                                         \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }            \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define IMP_CUnknown_Construct(Class) \
    Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

// Allocation from a given pool, zero-filled, as the framework's operator new.
inline void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    void* p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p) RtlZeroMemory(p, size);
    return p;
}
inline void* operator new(size_t size, POOL_TYPE poolType) noexcept {
    void* p = ExAllocatePoolWithTag(poolType, size, 'wNcP');
    if (p) RtlZeroMemory(p, size);
    return p;
}
// Matching placement deallocation, used only if a constructor could throw.
inline void operator delete(void* p, POOL_TYPE, ULONG) noexcept { ExFreePool(p); }
inline void operator delete(void* p, POOL_TYPE) noexcept { ExFreePool(p); }
