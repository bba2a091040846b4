// The library's creatable classes and their class factory. Factories are
// made per DllGetClassObject call and live until their last Release; each
// CreateInstance makes a new object. The factory's count and the server lock
// count are plain integers: the class is registered as apartment-threaded.
#pragma once

#include <objbase.h>

struct ClassFactoryTemplate {
    const WCHAR* name;
    const CLSID* classId;
    IUnknown* (*create)(IUnknown* outer, HRESULT* result);
    void (*init)(BOOL loading, const CLSID* classId);
};

extern const ClassFactoryTemplate g_classTemplates[];
extern const int g_classTemplateCount;
extern LONG g_serverLockCount;

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const ClassFactoryTemplate* classTemplate) : template_(classTemplate) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    LONG count_ = 0;
    const ClassFactoryTemplate* template_;
};
