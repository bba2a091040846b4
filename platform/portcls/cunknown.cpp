// The framework's CUnknown: the non-delegating reference count of every
// port-class object.
#include <stdunk.h>

namespace {
// The non-delegating unknown has IUnknown's slot order, so it serves as the
// object's own IUnknown when the object is not aggregated.
PUNKNOWN AsUnknown(INonDelegatingUnknown* inner) { return reinterpret_cast<PUNKNOWN>(inner); }
}  // namespace

CUnknown::CUnknown(PUNKNOWN pUnknownOuter)
    : m_lRefCount(0), m_pUnknownOuter(pUnknownOuter ? pUnknownOuter : AsUnknown(this)) {}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = AsUnknown(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef() { return ULONG(InterlockedIncrement(&m_lRefCount)); }

ULONG CUnknown::NonDelegatingRelease() {
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // Guards against a release from the destructor reaching zero again.
        m_lRefCount = 1;
        delete this;
    }
    return ULONG(count);
}

void CUnknown::operator delete(void* p) { ExFreePool(p); }
