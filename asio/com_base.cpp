/*
 * Implements identity and lifetime for the library's objects; one created without an outer unknown
 * becomes its own, so its forwarded calls arrive at the Inner methods here.
 */
#include "com_base.h"

LONG volatile g_liveObjectCount = 0;

CUnknown::CUnknown(const char* name, IUnknown* outer)
    : outer_(outer ? outer : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))) {}

HRESULT STDMETHODCALLTYPE CUnknown::InnerQueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown))
        return HandOutInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::InnerAddRef() {
    const LONG count = InterlockedIncrement(&count_);
    return ULONG(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::InnerRelease() {
    const LONG count = InterlockedDecrement(&count_);
    if (count == 0) {
        // Releases made while the object goes cannot destroy it again.
        count_ = 1;
        delete this;
        return 0;
    }
    return ULONG(count > 1 ? count : 1);
}

HRESULT HandOutInterface(IUnknown* iface, void** out) {
    if (!out) return E_POINTER;
    *out = iface;
    // Taken through the interface itself, so an aggregated object's public interface adds the
    // reference to the outer unknown, the one its Release will later reduce.
    iface->AddRef();
    return S_OK;
}
