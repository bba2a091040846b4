// The COM base of the library's objects: the library-wide count of live
// objects that DllCanUnloadNow asks, and the aggregatable object with its
// own (non-delegating) unknown and an outer unknown its public interfaces
// forward to. Counts change with interlocked operations, so objects may be
// released on any thread.
#pragma once

#include <objbase.h>

extern LONG volatile g_liveObjectCount;

class CBaseObject {
public:
    CBaseObject() { InterlockedIncrement(&g_liveObjectCount); }
    ~CBaseObject() { InterlockedDecrement(&g_liveObjectCount); }
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // The name is for the reader only; outer null means not aggregated.
    CUnknown(const char* name, IUnknown* outer);
    virtual ~CUnknown() = default;

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE InnerAddRef() override;
    ULONG STDMETHODCALLTYPE InnerRelease() override;

    IUnknown* Outer() const { return outer_; }

private:
    IUnknown* outer_;
    LONG volatile count_ = 0;
};

// out := the interface, with a reference taken through it.
HRESULT HandOutInterface(IUnknown* iface, void** out);
