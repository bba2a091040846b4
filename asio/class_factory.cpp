/*
 * Lets COM load the library, find a class and create its objects. DllGetClassObject looks the
 * class id up in the template table and returns a factory bound to that row; CreateInstance calls
 * the row's create function and queries the new object for the wanted interface. DllCanUnloadNow
 * combines the server lock count with the count of live objects.
 */
#include "class_factory.h"

#include <new>

#include "asio_identity.h"
#include "asio_ours.h"
#include "com_base.h"

// A new row is enough to make another class creatable, since the lookup and the load and unload
// loops run over the table's count. A null init is skipped.
const ClassFactoryTemplate g_classTemplates[] = {
    {L"Zentora XL", &CLSID_ZentoraAsio, CreateAsioOursInstance, nullptr},
};
const int g_classTemplateCount = sizeof g_classTemplates / sizeof g_classTemplates[0];
LONG g_serverLockCount = 0;

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return ULONG(++count_); }

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    // Kept in a local because the member is gone after delete this.
    const LONG count = --count_;
    if (count == 0) delete this;
    return ULONG(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An aggregated object can only be asked for its inner unknown.
    if (outer && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    IUnknown* object = template_->create(outer, &hr);
    if (!object) return E_OUTOFMEMORY;
    // Undoes the cast made by the create function. Calls must go through the Inner methods, since
    // with an outer unknown the public ones would count on that object instead.
    auto* inner = reinterpret_cast<INonDelegatingUnknown*>(object);
    if (FAILED(hr)) {
        // The object has no references yet, so it is deleted directly, through CUnknown because
        // its destructor is public and virtual.
        delete static_cast<CUnknown*>(inner);
        return hr;
    }
    // Holds the object during the query. On success the count goes 1, 2, 1 and the caller owns the
    // last reference; on failure it goes 1, 0 and the release destroys the object.
    inner->InnerAddRef();
    hr = inner->InnerQueryInterface(riid, out);
    inner->InnerRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    if (lock) ++g_serverLockCount;
    else --g_serverLockCount;
    return S_OK;
}

// ---------------------------------------------------------------------------
// The library's entry points.

EXTERN_C BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        for (int i = 0; i < g_classTemplateCount; ++i)
            if (g_classTemplates[i].init) g_classTemplates[i].init(TRUE, g_classTemplates[i].classId);
    } else if (reason == DLL_PROCESS_DETACH) {
        for (int i = 0; i < g_classTemplateCount; ++i)
            if (g_classTemplates[i].init) g_classTemplates[i].init(FALSE, g_classTemplates[i].classId);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow(void) { return g_serverLockCount > 0 || g_liveObjectCount != 0 ? S_FALSE : S_OK; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* out) {
    if (!IsEqualIID(riid, IID_IClassFactory) && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    if (!out) return E_POINTER;
    *out = nullptr;
    for (int i = 0; i < g_classTemplateCount; ++i) {
        if (!IsEqualGUID(rclsid, *g_classTemplates[i].classId)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_classTemplates[i]);
        if (!factory) return E_OUTOFMEMORY;
        *out = static_cast<IClassFactory*>(factory);
        // A factory starts with a count of zero, so this is the caller's reference and its Release
        // deletes the factory.
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
