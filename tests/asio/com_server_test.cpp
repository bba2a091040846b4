// The library as a COM server, through its exports only: the class
// factory's cases, DllCanUnloadNow with server locks and live objects, and
// self-registration on a clean registry, over a class key of the same file
// in other letter case, over one of another file, over a driver entry with
// extra values, in the view of each build; refused registry writes answer
// SELFREG_E_CLASS.
#include "asio_test_fixture.h"

#include <olectl.h>

namespace zx::test {
namespace {

using ComServer = AsioBothBuilds;

// {0BADF00D-0000-0000-0000-000000000001}
constexpr GUID kOtherClass = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

std::string ReadText(const std::u16string& keyPath, const std::u16string& name) {
    zx::registry::Key key;
    if (!NT_SUCCESS(zx::registry::OpenKey(keyPath, zx::registry::View::Native64, &key))) return "<no key>";
    zx::registry::Value value;
    if (!NT_SUCCESS(zx::registry::QueryValue(key, name, &value))) return "<no value>";
    std::string text;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
        if (value.data[i]) text += char(value.data[i]);
    return text;
}

void WriteText(const std::u16string& keyPath, const std::u16string& name, const std::u16string& text) {
    zx::registry::Key key;
    ASSERT_EQ(zx::registry::CreateKey(keyPath, zx::registry::View::Native64, &key), STATUS_SUCCESS);
    ASSERT_EQ(zx::registry::SetString(key, name, text), STATUS_SUCCESS);
}

bool KeyExists(const std::u16string& keyPath) {
    zx::registry::Key key;
    return NT_SUCCESS(zx::registry::OpenKey(keyPath, zx::registry::View::Native64, &key));
}

TEST_P(ComServer, GetClassObjectAnswersOnlyTheDriversClassWithAFactory) {
    auto getClassObject = ExportOf<LPFNGETCLASSOBJECT>(Library(), "DllGetClassObject");
    ASSERT_NE(getClassObject, nullptr);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(kOtherClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(getClassObject(CLSID_ZentoraAsio, CLSID_ZentoraAsio, &out), E_NOINTERFACE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_ZentoraAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(CanUnloadNow(), S_OK) << "a factory is no live object";
    EXPECT_EQ(factory->AddRef(), 2u) << "handed out with one reference";
    EXPECT_EQ(factory->Release(), 1u);

    IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(outer, CLSID_ZentoraAsio, &object), E_NOINTERFACE) << "aggregated";
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, kOtherClass, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CanUnloadNow(), S_OK) << "the object nobody got is gone again";
    EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_ZentoraAsio, nullptr), E_POINTER);

    IASIO* driver = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_ZentoraAsio, reinterpret_cast<void**>(&driver)), S_OK);
    EXPECT_EQ(driver->AddRef(), 2u) << "the IASIO interface with one reference";
    EXPECT_EQ(driver->Release(), 1u);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "while the object lives";
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(CanUnloadNow(), S_OK);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "while the server is locked";
    ASSERT_EQ(getClassObject(CLSID_ZentoraAsio, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_P(ComServer, ExportsHaveTheirOrdinals) {
    const char* names[] = {"DllEntryPoint", "DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow",
                           "DllGetClassObject"};
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        FARPROC byOrdinal = GetProcAddress(Library(), MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(byOrdinal, nullptr) << ordinal;
        EXPECT_EQ(byOrdinal, GetProcAddress(Library(), names[ordinal - 1])) << names[ordinal - 1];
    }
    EXPECT_EQ(
        ExportOf<BOOL (*)(HINSTANCE, DWORD, LPVOID)>(Library(), "DllEntryPoint")(nullptr, DLL_PROCESS_ATTACH, nullptr),
        TRUE);
}

TEST_P(ComServer, RegistersTheLayoutInItsViewAndUnregistersIt) {
    ASSERT_EQ(Register(), S_OK);
    const std::u16string classKey = ClassKeyPath(View());
    const std::u16string entry = EntryKeyPath(View());
    const std::string path = std::string("C:\\Windows\\system32\\") + LibraryName();
    EXPECT_EQ(ReadText(classKey, u""), "Zentora XL");
    EXPECT_EQ(ReadText(classKey + u"\\InprocServer32", u""), path);
    EXPECT_EQ(ReadText(classKey + u"\\InprocServer32", u"ThreadingModel"), "Apartment");
    EXPECT_EQ(ReadText(entry, u"CLSID"), "{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}");
    EXPECT_EQ(ReadText(entry, u"Description"), "Zentora XL");
    const zx::registry::View other = wow64 ? zx::registry::View::Native64 : zx::registry::View::Wow32;
    EXPECT_FALSE(KeyExists(ClassKeyPath(other))) << "nothing in the other view";
    EXPECT_FALSE(KeyExists(EntryKeyPath(other)));
    EXPECT_EQ(wow64, ClassKeyPath(View()).find(u"Wow6432Node") != std::u16string::npos);

    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_FALSE(KeyExists(classKey));
    EXPECT_FALSE(KeyExists(entry));
    EXPECT_EQ(Unregister(), S_OK) << "nothing to take back";
}

TEST_P(ComServer, RegistrationOverExistingKeys) {
    const std::u16string classKey = ClassKeyPath(View());
    const std::u16string entry = EntryKeyPath(View());
    std::u16string lowerPath = u"c:\\windows\\SYSTEM32\\";
    for (const char* c = LibraryName(); *c; ++c) lowerPath += char16_t(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);

    // The same file in other letter case: the class key is written anew.
    WriteText(classKey + u"\\InprocServer32", u"", lowerPath);
    WriteText(classKey + u"\\Extra", u"x", u"1");
    WriteText(entry, u"Leftover", u"1");
    WriteText(entry + u"\\Sub", u"", u"1");
    ASSERT_EQ(Register(), S_OK);
    EXPECT_FALSE(KeyExists(classKey + u"\\Extra"));
    EXPECT_EQ(ReadText(classKey + u"\\InprocServer32", u""), std::string("C:\\Windows\\system32\\") + LibraryName());
    EXPECT_EQ(ReadText(entry, u"Leftover"), "<no value>") << "the driver entry is written from scratch";
    EXPECT_FALSE(KeyExists(entry + u"\\Sub"));

    // Another file's class key stays; the driver entry is written all the
    // same, and unregistration removes both.
    zx::registry::DeleteTree(classKey);
    WriteText(classKey, u"", u"Someone");
    WriteText(classKey + u"\\InprocServer32", u"", u"C:\\Other\\other.dll");
    zx::registry::DeleteTree(entry);
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(ReadText(classKey, u""), "Someone");
    EXPECT_EQ(ReadText(classKey + u"\\InprocServer32", u""), "C:\\Other\\other.dll");
    EXPECT_EQ(ReadText(entry, u"CLSID"), "{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}");
    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_FALSE(KeyExists(classKey));
    EXPECT_FALSE(KeyExists(entry));
}

TEST_P(ComServer, RefusedRegistryWritesAnswerSelfRegClass) {
    // The driver list refuses writes: the entry cannot be made.
    WriteText(zx::registry::KernelPath(zx::registry::Root::LocalMachine, u"SOFTWARE\\ASIO", View()), u"x", u"1");
    const std::u16string list = zx::registry::KernelPath(zx::registry::Root::LocalMachine, u"SOFTWARE\\ASIO", View());
    zx::win32::DenyRegistryWrites(list);
    EXPECT_EQ(Register(), SELFREG_E_CLASS);
    EXPECT_TRUE(KeyExists(ClassKeyPath(View()))) << "what could be written is";
    EXPECT_FALSE(KeyExists(EntryKeyPath(View())));
    zx::win32::DenyRegistryWrites(list, false);
    ASSERT_EQ(Register(), S_OK);

    // The class key cannot be removed.
    zx::win32::DenyRegistryWrites(ClassKeyPath(View()));
    EXPECT_EQ(Unregister(), SELFREG_E_CLASS);
    EXPECT_TRUE(KeyExists(ClassKeyPath(View())));
    EXPECT_FALSE(KeyExists(EntryKeyPath(View()))) << "the entry went all the same";
    zx::win32::DenyRegistryWrites(ClassKeyPath(View()), false);
    EXPECT_EQ(Unregister(), S_OK);
}

TEST_P(ComServer, CoCreateInstanceFindsTheBuildOfTheCallersWidth) {
    IASIO* driver = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ZentoraAsio, nullptr, CLSCTX_INPROC_SERVER, CLSID_ZentoraAsio,
                               reinterpret_cast<void**>(&driver)),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(Register(), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ZentoraAsio, nullptr, CLSCTX_INPROC_SERVER, CLSID_ZentoraAsio,
                               reinterpret_cast<void**>(&driver)),
              S_OK);
    char name[64] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Zentora XL");
    EXPECT_EQ(driver->getDriverVersion(), 1);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse) << "no unit";
    char message[124];
    driver->getErrorMessage(message);
    EXPECT_STREQ(message, "Can not found a device. Please connect the device.");
    CoFreeUnusedLibraries();
    EXPECT_EQ(zx::win32::LoadedLibraryCount(), 1u) << "kept while the object lives";
    EXPECT_EQ(driver->Release(), 0u);
    FreeLibrary(module);
    module = nullptr;
    CoFreeUnusedLibraries();
    EXPECT_EQ(zx::win32::LoadedLibraryCount(), 0u) << "unloaded once DllCanUnloadNow answers S_OK";
}

INSTANTIATE_TEST_SUITE_P(Builds, ComServer, testing::Bool(), BuildName);

}  // namespace
}  // namespace zx::test
