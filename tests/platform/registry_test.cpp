// The registry: names without regard to case, typed values, the size rules
// of ZwQueryValueKey, key creation and deletion, relative opens, injected
// open failures, the 32-bit and 64-bit views, .reg text, and the device keys
// a machine unit's driver reads.
#include <gtest/gtest.h>
#include <wdm.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include "verifier_expect.h"
#include "zx/fault_injection.h"
#include "zx/io.h"
#include "zx/machine.h"
#include "zx/registry.h"

#include "kernel_test_util.h"

namespace {

using zx::test::Name;
namespace reg = zx::registry;

std::u16string U16(const WCHAR* s) { return reinterpret_cast<const char16_t*>(s); }

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(uint8_t(x));
    return v;
}

// UTF-16 bytes of the text with its NUL, as REG_SZ data.
std::vector<uint8_t> SzBytes(const std::u16string& text) {
    std::vector<uint8_t> v;
    for (char16_t c : text) {
        v.push_back(uint8_t(c & 0xFF));
        v.push_back(uint8_t(c >> 8));
    }
    v.push_back(0);
    v.push_back(0);
    return v;
}

class Registry : public testing::Test {
protected:
    void SetUp() override { reg::ResetForTest(); }
    void TearDown() override {
        for (HANDLE h : handles_) ZwClose(h);
        reg::ResetForTest();
    }

    NTSTATUS Open(const WCHAR* path, HANDLE* h, HANDLE root = nullptr) {
        UNICODE_STRING name = Name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwOpenKey(h, KEY_ALL_ACCESS, &oa);
        if (NT_SUCCESS(status)) handles_.push_back(*h);
        return status;
    }
    NTSTATUS Create(const WCHAR* path, HANDLE* h, ULONG* disposition = nullptr, HANDLE root = nullptr) {
        UNICODE_STRING name = Name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
        if (NT_SUCCESS(status)) handles_.push_back(*h);
        return status;
    }
    HANDLE MustCreate(const WCHAR* path) {
        HANDLE h = nullptr;
        EXPECT_EQ(Create(path, &h), STATUS_SUCCESS) << "creating a key";
        return h;
    }
    NTSTATUS Set(HANDLE h, const WCHAR* name, ULONG type, const std::vector<uint8_t>& data) {
        UNICODE_STRING n = Name(name);
        return ZwSetValueKey(h, &n, 0, type, const_cast<uint8_t*>(data.data()), ULONG(data.size()));
    }
    // The value's type and data through KeyValuePartialInformation.
    NTSTATUS Get(HANDLE h, const WCHAR* name, ULONG* type, std::vector<uint8_t>* data) {
        UNICODE_STRING n = Name(name);
        ULONG needed = 0;
        NTSTATUS status = ZwQueryValueKey(h, &n, KeyValuePartialInformation, nullptr, 0, &needed);
        if (status != STATUS_BUFFER_TOO_SMALL) return status;
        std::vector<uint8_t> buffer(needed);
        status = ZwQueryValueKey(h, &n, KeyValuePartialInformation, buffer.data(), needed, &needed);
        if (!NT_SUCCESS(status)) return status;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        *type = info->Type;
        data->assign(info->Data, info->Data + info->DataLength);
        return status;
    }

    std::vector<HANDLE> handles_;
};

TEST_F(Registry, KeyAndValueNamesIgnoreCaseAndKeepTheCaseTheyWereCreatedIn) {
    HANDLE created = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\MixedCase");
    ASSERT_EQ(Set(created, L"InfPath", REG_SZ, SzBytes(u"a.inf")), STATUS_SUCCESS);
    for (const WCHAR* spelling : {L"\\Registry\\Machine\\SOFTWARE\\MixedCase", L"\\REGISTRY\\MACHINE\\software\\mixedcase",
                                  L"\\registry\\machine\\Software\\MIXEDCASE"}) {
        HANDLE h;
        ASSERT_EQ(Open(spelling, &h), STATUS_SUCCESS);
        ULONG type;
        std::vector<uint8_t> data;
        for (const WCHAR* valueName : {L"InfPath", L"INFPATH", L"infpath"}) {
            EXPECT_EQ(Get(h, valueName, &type, &data), STATUS_SUCCESS);
            EXPECT_EQ(data, SzBytes(u"a.inf"));
        }
    }
    // A second set through another spelling replaces the data, not the name.
    ASSERT_EQ(Set(created, L"INFPATH", REG_SZ, SzBytes(u"b.inf")), STATUS_SUCCESS);
    ULONG disposition;
    HANDLE again;
    ASSERT_EQ(Create(L"\\Registry\\Machine\\software\\MIXEDCASE", &again, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));

    reg::Key key;
    ASSERT_EQ(reg::OpenKey(u"\\Registry\\Machine\\SOFTWARE\\mixedcase", reg::View::Native64, &key), STATUS_SUCCESS);
    EXPECT_EQ(key.Path(), u"\\Registry\\Machine\\SOFTWARE\\MixedCase");
    ASSERT_EQ(reg::ValueCount(key), 1u);
    reg::Value v;
    ASSERT_EQ(reg::EnumerateValue(key, 0, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.name, u"InfPath");
    EXPECT_EQ(v.data, SzBytes(u"b.inf"));
}

TEST_F(Registry, ValuesKeepTheirTypeAndExactBytes) {
    struct Case {
        const WCHAR* name;
        ULONG type;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {L"Sz", REG_SZ, SzBytes(u"oem5.inf")},
        {L"SzWithoutNul", REG_SZ, Bytes({'a', 0, 'b', 0})},
        {L"Dword", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
        {L"Binary", REG_BINARY, Bytes({0, 0xFF, 0x10})},
        {L"Multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {L"Expand", REG_EXPAND_SZ, SzBytes(u"%WINDIR%")},
        {L"Qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {L"", REG_SZ, SzBytes(u"the default value")},
        {L"EmptyNone", REG_NONE, {}},
    };
    HANDLE h = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Types");
    for (const auto& c : cases) ASSERT_EQ(Set(h, c.name, c.type, c.data), STATUS_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value #" << (&c - cases));
        ULONG type = 0xFFFF;
        std::vector<uint8_t> data;
        ASSERT_EQ(Get(h, c.name, &type, &data), STATUS_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
    UNICODE_STRING missing = Name(L"NotThere");
    ULONG needed = 0;
    UCHAR buffer[64];
    EXPECT_EQ(ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteValueKey(h, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING dword = Name(L"dword");
    EXPECT_EQ(ZwDeleteValueKey(h, &dword), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(h, &dword, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// For every buffer length from 0 to past the full size: below the fixed
// header nothing is written (TOO_SMALL); from the header on, the buffer holds
// the leading bytes of the full record (OVERFLOW until it all fits); the
// result length is always the full size.
TEST_F(Registry, QueryValueKeySizeRules) {
    struct Case {
        KEY_VALUE_INFORMATION_CLASS infoClass;
        const WCHAR* name;
        ULONG header;
        ULONG dataOffset;  // where the data starts in the record
        ULONG fullSize;
    };
    // Five data bytes. Full information: the data follows the name at the
    // next ULONG boundary (20 + 6 bytes of "Abc" -> 28; 20 + 4 -> 24).
    const Case cases[] = {
        {KeyValuePartialInformation, L"Abc", 12, 12, 17},
        {KeyValueFullInformation, L"Abc", 20, 28, 33},
        {KeyValueFullInformation, L"Ab", 20, 24, 29},
        {KeyValueBasicInformation, L"Abc", 12, 0, 18},
    };
    const std::vector<uint8_t> data = Bytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    HANDLE h = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Sizes");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.infoClass << ", name length " << U16(c.name).size());
        ASSERT_EQ(Set(h, c.name, REG_BINARY, data), STATUS_SUCCESS);
        UNICODE_STRING name = Name(c.name);
        std::vector<uint8_t> full(c.fullSize + 8, 0xCC);
        ULONG result = 0;
        ASSERT_EQ(ZwQueryValueKey(h, &name, c.infoClass, full.data(), ULONG(full.size()), &result), STATUS_SUCCESS);
        ASSERT_EQ(result, c.fullSize);

        ULONG fields[5];
        memcpy(fields, full.data(), c.header);
        EXPECT_EQ(fields[1], ULONG(REG_BINARY));
        const ULONG nameLength = ULONG(U16(c.name).size() * 2);
        if (c.infoClass == KeyValueFullInformation) {
            EXPECT_EQ(fields[2], c.dataOffset);
            EXPECT_EQ(fields[3], ULONG(data.size()));
            EXPECT_EQ(fields[4], nameLength);
            EXPECT_EQ(memcmp(full.data() + 20, c.name, nameLength), 0);
            for (ULONG pad = 20 + nameLength; pad < c.dataOffset; pad++) EXPECT_EQ(full[pad], 0) << "padding";
        } else if (c.infoClass == KeyValuePartialInformation) {
            EXPECT_EQ(fields[2], ULONG(data.size()));
        } else {
            EXPECT_EQ(fields[2], nameLength);
            EXPECT_EQ(memcmp(full.data() + 12, c.name, nameLength), 0);
        }
        if (c.infoClass != KeyValueBasicInformation) {
            EXPECT_EQ(std::vector<uint8_t>(full.begin() + c.dataOffset, full.begin() + c.fullSize), data);
        }

        for (ULONG length = 0; length <= c.fullSize + 2; length++) {
            std::vector<uint8_t> buffer(c.fullSize + 8, 0xCC);
            result = 0;
            NTSTATUS status = ZwQueryValueKey(h, &name, c.infoClass, buffer.data(), length, &result);
            NTSTATUS expected = length < c.header      ? STATUS_BUFFER_TOO_SMALL
                                : length < c.fullSize ? STATUS_BUFFER_OVERFLOW
                                                      : STATUS_SUCCESS;
            ASSERT_EQ(status, expected) << "length " << length;
            EXPECT_EQ(result, c.fullSize) << "length " << length;
            ULONG written = status == STATUS_BUFFER_TOO_SMALL ? 0 : std::min(length, c.fullSize);
            for (ULONG i = 0; i < buffer.size(); i++)
                ASSERT_EQ(buffer[i], i < written ? full[i] : 0xCC) << "byte " << i << " at length " << length;
        }
        UNICODE_STRING n = Name(c.name);
        ZwDeleteValueKey(h, &n);
    }
}

// The driver's own reading of "InfPath": a 255-byte partial-information
// buffer takes a value of up to 243 bytes; a longer one fails.
TEST_F(Registry, InfPathFitsA255ByteBufferUpTo243Bytes) {
    HANDLE h = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Inf");
    for (size_t bytes : {size_t(242), size_t(243), size_t(244)}) {
        ASSERT_EQ(Set(h, L"InfPath", REG_SZ, std::vector<uint8_t>(bytes, 'x')), STATUS_SUCCESS);
        UCHAR buffer[255];
        ULONG result;
        UNICODE_STRING name = Name(L"InfPath");
        NTSTATUS status = ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result);
        EXPECT_EQ(NT_SUCCESS(status), bytes <= 243) << bytes;
        EXPECT_EQ(result, 12 + bytes);
    }
}

TEST_F(Registry, CreateKeyReportsItsDispositionAndNeedsAnExistingParent) {
    HANDLE h;
    ULONG disposition = 0;
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SOFTWARE\\New", &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ASSERT_EQ(Create(L"\\Registry\\Machine\\SOFTWARE\\New", &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));

    // Windows creates one key per call; the missing parent is not made.
    disposition = 0xDEAD;
    EXPECT_EQ(Create(L"\\Registry\\Machine\\SOFTWARE\\Absent\\Child", &h, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(disposition, 0xDEADu);
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Absent", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Absent\\Child", &h), STATUS_OBJECT_NAME_NOT_FOUND);

    // The internal interface makes the whole path unless told otherwise.
    reg::Key key;
    EXPECT_EQ(reg::CreateKey(u"\\Registry\\Machine\\SOFTWARE\\A\\B", reg::View::Native64, &key, &disposition,
                             {.createPath = false}),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(reg::CreateKey(u"\\Registry\\Machine\\SOFTWARE\\A\\B", reg::View::Native64, &key, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\A", &h), STATUS_SUCCESS);
}

TEST_F(Registry, RelativeOpensStartAtTheRootDirectoryKey) {
    HANDLE parent = MustCreate(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZxSvc");
    HANDLE child;
    ULONG disposition;
    ASSERT_EQ(Create(L"Parameters", &child, &disposition, parent), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ASSERT_EQ(Set(child, L"BufSize2", REG_DWORD, Bytes({4, 0, 0, 0})), STATUS_SUCCESS);

    HANDLE absolute;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\ZxSvc\\Parameters", &absolute),
              STATUS_SUCCESS);
    ULONG type;
    std::vector<uint8_t> data;
    EXPECT_EQ(Get(absolute, L"BufSize2", &type, &data), STATUS_SUCCESS);

    HANDLE deeper;
    ASSERT_EQ(Create(L"Common", &deeper, nullptr, child), STATUS_SUCCESS);
    HANDLE viaTwoLevels;
    EXPECT_EQ(Open(L"Parameters\\Common", &viaTwoLevels, parent), STATUS_SUCCESS);
    HANDLE same;
    EXPECT_EQ(Open(L"", &same, child), STATUS_SUCCESS);  // the root key itself

    EXPECT_EQ(Open(L"\\Registry\\Machine", &same, parent), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Open(L"Parameters\\Missing", &same, parent), STATUS_OBJECT_NAME_NOT_FOUND);

    // A root directory that is not a key.
    HANDLE event;
    OBJECT_ATTRIBUTES eventAttributes;
    InitializeObjectAttributes(&eventAttributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwCreateEvent(&event, EVENT_ALL_ACCESS, &eventAttributes, NotificationEvent, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Open(L"Parameters", &same, event), STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(event);
}

TEST_F(Registry, EveryOpenAndCreateCanBeMadeToFail) {
    HANDLE existing = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Faults");
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = zx::io::CreateDriverObject(L"RegFaults");
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
    reg::AssignDeviceKeys(pdo, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\X\\1",
                          u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{c}\\0000");

    struct Case {
        const char* what;
        std::function<NTSTATUS()> open;
    };
    const Case cases[] = {
        {"ZwOpenKey", [&] { HANDLE h; return Open(L"\\Registry\\Machine\\SOFTWARE\\Faults", &h); }},
        {"ZwCreateKey", [&] { HANDLE h; return Create(L"\\Registry\\Machine\\SOFTWARE\\Faults\\New", &h); }},
        {"relative ZwOpenKey", [&] { HANDLE h; return Open(L"", &h, existing); }},
        {"IoOpenDeviceRegistryKey",
         [&] {
             HANDLE h;
             NTSTATUS s = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h);
             if (NT_SUCCESS(s)) handles_.push_back(h);
             return s;
         }},
        {"OpenKey", [] { reg::Key k; return reg::OpenKey(reg::Root::LocalMachine, u"SOFTWARE", reg::View::Wow32, &k); }},
        {"CreateKey", [] { reg::Key k; return reg::CreateKey(reg::Root::ClassesRoot, u"CLSID\\x", reg::View::Wow32, &k); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zx::faults::FailNth(zx::faults::Kind::RegistryOpen, 2);
        EXPECT_EQ(c.open(), STATUS_SUCCESS);
        EXPECT_EQ(c.open(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(c.open(), STATUS_SUCCESS);
    }
    // A failed create makes nothing.
    zx::faults::FailAll(zx::faults::Kind::RegistryOpen);
    HANDLE h = nullptr;
    EXPECT_EQ(Create(L"\\Registry\\Machine\\SOFTWARE\\NotMade", &h), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(h, nullptr);
    zx::faults::Reset();
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\NotMade", &h), STATUS_OBJECT_NAME_NOT_FOUND);

    reg::ForgetDeviceKeys(pdo);
    IoDeleteDevice(pdo);
    zx::io::DeleteDriverObject(driver);
}

TEST_F(Registry, DeletedKeysRefuseEveryOperationThroughHandlesStillOpen) {
    HANDLE parent = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Del");
    HANDLE child = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Del\\Child");
    HANDLE other;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Del\\Child", &other), STATUS_SUCCESS);
    ASSERT_EQ(Set(child, L"v", REG_DWORD, Bytes({1, 0, 0, 0})), STATUS_SUCCESS);

    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);  // it has a subkey
    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);

    ULONG type;
    std::vector<uint8_t> data;
    EXPECT_EQ(Get(other, L"v", &type, &data), STATUS_KEY_DELETED);
    EXPECT_EQ(Set(other, L"v", REG_DWORD, Bytes({2, 0, 0, 0})), STATUS_KEY_DELETED);
    UNICODE_STRING v = Name(L"v");
    EXPECT_EQ(ZwDeleteValueKey(other, &v), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(other), STATUS_KEY_DELETED);
    HANDLE below;
    EXPECT_EQ(Create(L"Grandchild", &below, nullptr, other), STATUS_KEY_DELETED);

    HANDLE reopened;
    EXPECT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Del\\Child", &reopened), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG result;
    UCHAR buffer[64];
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);  // now a leaf

    reg::Key machine;
    ASSERT_EQ(reg::OpenKey(u"\\Registry\\Machine", reg::View::Native64, &machine), STATUS_SUCCESS);
    EXPECT_EQ(reg::DeleteKey(machine), STATUS_CANNOT_DELETE);
}

TEST_F(Registry, EnumerationListsSubkeysInNameOrderAndValuesInTheOrderSet) {
    HANDLE h = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Enum");
    for (const WCHAR* name : {L"\\Registry\\Machine\\SOFTWARE\\Enum\\beta", L"\\Registry\\Machine\\SOFTWARE\\Enum\\Alpha",
                              L"\\Registry\\Machine\\SOFTWARE\\Enum\\Gamma"})
        MustCreate(name);
    const std::u16string expected[] = {u"Alpha", u"beta", u"Gamma"};
    for (ULONG i = 0; i < 3; i++) {
        UCHAR buffer[64];
        ULONG result;
        ASSERT_EQ(ZwEnumerateKey(h, i, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2), expected[i]);
        EXPECT_EQ(result, 16 + info->NameLength);
    }
    UCHAR small[18];
    ULONG result;
    EXPECT_EQ(ZwEnumerateKey(h, 0, KeyBasicInformation, small, sizeof(small), &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 16u + 10u);
    EXPECT_EQ(ZwEnumerateKey(h, 3, KeyBasicInformation, small, sizeof(small), &result), STATUS_NO_MORE_ENTRIES);

    for (const WCHAR* name : {L"z", L"a", L"m"}) ASSERT_EQ(Set(h, name, REG_DWORD, Bytes({0, 0, 0, 0})), STATUS_SUCCESS);
    const WCHAR* order[] = {L"z", L"a", L"m"};
    for (ULONG i = 0; i < 3; i++) {
        UCHAR buffer[64];
        ASSERT_EQ(ZwEnumerateValueKey(h, i, KeyValueBasicInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        EXPECT_EQ(info->Name[0], order[i][0]);
    }
    EXPECT_EQ(ZwEnumerateValueKey(h, 3, KeyValueBasicInformation, small, sizeof(small), &result),
              STATUS_NO_MORE_ENTRIES);
}

TEST_F(Registry, RegistryRoutinesArePassiveLevelOnly) {
    HANDLE h = MustCreate(L"\\Registry\\Machine\\SOFTWARE\\Irql");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE other = nullptr;
    NTSTATUS status = Open(L"\\Registry\\Machine\\SOFTWARE\\Irql", &other);
    NTSTATUS setStatus = Set(h, L"v", REG_DWORD, Bytes({0, 0, 0, 0}));
    KeLowerIrql(old);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_FALSE(NT_SUCCESS(setStatus));
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
}

TEST_F(Registry, ViewsMapRootsAndRedirectThe32BitView) {
    using reg::Root;
    using reg::View;
    struct Case {
        Root root;
        const char16_t* subKey;
        View view;
        const char16_t* kernelPath;
    };
    const Case cases[] = {
        {Root::ClassesRoot, u"CLSID\\{x}", View::Native64, u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{x}"},
        {Root::ClassesRoot, u"CLSID\\{x}", View::Wow32, u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{x}"},
        {Root::ClassesRoot, u"Wow6432Node\\CLSID\\{x}", View::Native64,
         u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{x}"},
        {Root::ClassesRoot, u"AppID\\{x}", View::Wow32, u"\\Registry\\Machine\\SOFTWARE\\Classes\\AppID\\{x}"},
        {Root::LocalMachine, u"SOFTWARE\\Classes\\CLSID", View::Wow32,
         u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID"},
        {Root::LocalMachine, u"SOFTWARE\\ASIO\\Dev", View::Wow32, u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\ASIO\\Dev"},
        {Root::LocalMachine, u"software\\asio", View::Wow32, u"\\Registry\\Machine\\software\\Wow6432Node\\asio"},
        {Root::LocalMachine, u"SOFTWARE\\ASIO\\Dev", View::Native64, u"\\Registry\\Machine\\SOFTWARE\\ASIO\\Dev"},
        {Root::LocalMachine, u"SOFTWARE\\Wow6432Node\\ASIO", View::Wow32, u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\ASIO"},
        {Root::LocalMachine, u"SOFTWARE\\Wow6432Node\\Classes\\CLSID", View::Native64,
         u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID"},
        {Root::LocalMachine, u"SOFTWARE\\Policies\\X", View::Wow32, u"\\Registry\\Machine\\SOFTWARE\\Policies\\X"},
        {Root::LocalMachine, u"SOFTWARE", View::Wow32, u"\\Registry\\Machine\\SOFTWARE"},
        {Root::LocalMachine, u"SYSTEM\\CurrentControlSet", View::Wow32, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet"},
        {Root::LocalMachine, u"", View::Wow32, u"\\Registry\\Machine"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reg::KernelPath(c.root, c.subKey, c.view), c.kernelPath)
            << "subkey " << reg::ToUtf8(c.subKey) << (c.view == View::Wow32 ? " (32-bit)" : "");
}

TEST_F(Registry, The32BitViewAndExplicitWow6432NodePathsReachTheSameKeys) {
    using reg::Root;
    using reg::View;
    // Written by a 32-bit process, read by a 64-bit one through the explicit
    // path, and by the kernel.
    reg::Key written;
    ASSERT_EQ(reg::CreateKey(Root::ClassesRoot, u"CLSID\\{pkg}\\InprocServer32", View::Wow32, &written), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(written, u"", u"C:\\Windows\\SysWOW64\\zx.dll"), STATUS_SUCCESS);
    reg::Key read;
    ASSERT_EQ(reg::OpenKey(Root::ClassesRoot, u"Wow6432Node\\CLSID\\{pkg}\\InprocServer32", View::Native64, &read),
              STATUS_SUCCESS);
    EXPECT_TRUE(read.SameKey(written));
    ASSERT_EQ(reg::OpenKey(Root::LocalMachine, u"SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{pkg}\\InprocServer32",
                           View::Native64, &read),
              STATUS_SUCCESS);
    EXPECT_TRUE(read.SameKey(written));
    EXPECT_EQ(reg::OpenKey(Root::ClassesRoot, u"CLSID\\{pkg}", View::Native64, &read), STATUS_OBJECT_NAME_NOT_FOUND);

    // The other way: a 64-bit process writes the explicit path, a 32-bit one
    // reads its ordinary path, through a relative open from SOFTWARE.
    reg::Key asio;
    ASSERT_EQ(reg::CreateKey(Root::LocalMachine, u"SOFTWARE\\Wow6432Node\\ASIO\\Zx", View::Native64, &asio),
              STATUS_SUCCESS);
    reg::Key software, viaView;
    ASSERT_EQ(reg::OpenKey(Root::LocalMachine, u"SOFTWARE", View::Wow32, &software), STATUS_SUCCESS);
    ASSERT_EQ(reg::OpenKey(software, u"ASIO\\Zx", &viaView), STATUS_SUCCESS);
    EXPECT_TRUE(viaView.SameKey(asio));
    EXPECT_EQ(reg::OpenKey(Root::LocalMachine, u"SOFTWARE\\ASIO\\Zx", View::Native64, &read), STATUS_OBJECT_NAME_NOT_FOUND);

    // HKEY_CLASSES_ROOT in the 64-bit view is the kernel's SOFTWARE\Classes.
    reg::Key classes;
    ASSERT_EQ(reg::CreateKey(Root::ClassesRoot, u"CLSID\\{pkg}\\KXID3394", View::Native64, &classes), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(classes, u"As44", 7), STATUS_SUCCESS);
    HANDLE h;
    ASSERT_EQ(Open(L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{pkg}\\KXID3394", &h), STATUS_SUCCESS);
    ULONG type;
    std::vector<uint8_t> data;
    ASSERT_EQ(Get(h, L"As44", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Bytes({7, 0, 0, 0}));
}

// Every key, value, type and byte of the tree, for comparing two trees.
using Snapshot = std::vector<std::tuple<std::u16string, std::u16string, ULONG, std::vector<uint8_t>>>;

void Collect(const reg::Key& key, Snapshot* out) {
    out->emplace_back(key.Path(), u"<key>", 0, std::vector<uint8_t>{});
    reg::Value v;
    for (ULONG i = 0; NT_SUCCESS(reg::EnumerateValue(key, i, &v)); i++)
        out->emplace_back(key.Path(), v.name, v.type, v.data);
    std::u16string name;
    for (ULONG i = 0; NT_SUCCESS(reg::EnumerateSubKey(key, i, &name)); i++) {
        reg::Key child;
        ASSERT_EQ(reg::OpenKey(key, name, &child), STATUS_SUCCESS);
        Collect(child, out);
    }
}

Snapshot TakeSnapshot() {
    reg::Key machine;
    EXPECT_EQ(reg::OpenKey(u"\\Registry\\Machine", reg::View::Native64, &machine), STATUS_SUCCESS);
    Snapshot s;
    Collect(machine, &s);
    return s;
}

std::string TempFile(const char* name) { return testing::TempDir() + "zx_registry_" + name; }

std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Registry, SaveThenLoadGivesTheSameTree) {
    reg::Key k;
    ASSERT_EQ(reg::CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Round \"Trip\"", reg::View::Native64, &k), STATUS_SUCCESS);
    std::vector<uint8_t> longBinary;
    for (int i = 0; i < 300; i++) longBinary.push_back(uint8_t(i * 7));
    struct Case {
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> data;
    };
    const Case values[] = {
        {u"", REG_SZ, SzBytes(u"default with \\ and \" inside")},
        {u"quote\"and\\backslash", REG_SZ, SzBytes(u"C:\\dir\\")},
        {u"NoNul", REG_SZ, Bytes({'x', 0})},
        {u"TwoNuls", REG_SZ, Bytes({'x', 0, 0, 0})},
        {u"OddLength", REG_SZ, Bytes({'x', 0, 0})},
        {u"Lines", REG_SZ, SzBytes(u"one\r\ntwo")},
        {u"Größe", REG_SZ, SzBytes(u"grün \U0001F3B5")},
        {u"Dword", REG_DWORD, Bytes({0xEF, 0xBE, 0xAD, 0xDE})},
        {u"ShortDword", REG_DWORD, Bytes({1, 2})},
        {u"Binary", REG_BINARY, longBinary},
        {u"EmptyBinary", REG_BINARY, {}},
        {u"Multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {u"Expand", REG_EXPAND_SZ, SzBytes(u"%SystemRoot%\\x")},
        {u"Qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {u"None", REG_NONE, Bytes({9})},
        {u"Odd type", 0x12345, Bytes({1})},
    };
    for (const auto& v : values) ASSERT_EQ(reg::SetValue(k, v.name, v.type, v.data.data(), v.data.size()), STATUS_SUCCESS);
    reg::Key empty, other;
    ASSERT_EQ(reg::CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Round \"Trip\"\\Empty [key]", reg::View::Native64, &empty),
              STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(reg::Root::ClassesRoot, u"CLSID\\{c}", reg::View::Wow32, &other), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(other, u"", u"32-bit class"), STATUS_SUCCESS);

    const Snapshot before = TakeSnapshot();
    // Volatile keys are not saved.
    reg::Key volatileKey;
    ASSERT_EQ(reg::CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Gone", reg::View::Native64, &volatileKey, nullptr,
                             {.isVolatile = true}),
              STATUS_SUCCESS);

    const std::string file = TempFile("round_trip.reg");
    ASSERT_EQ(reg::SaveFile(file), STATUS_SUCCESS);
    const std::string bytes = ReadAll(file);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(uint8_t(bytes[0]), 0xFF);
    EXPECT_EQ(uint8_t(bytes[1]), 0xFE);

    reg::ResetForTest();
    std::string error;
    ASSERT_EQ(reg::LoadFile(file, &error), STATUS_SUCCESS) << error;
    EXPECT_EQ(TakeSnapshot(), before);

    // Saving the loaded tree gives the same file.
    const std::string again = TempFile("round_trip_again.reg");
    ASSERT_EQ(reg::SaveFile(again), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(again), bytes);
    std::remove(file.c_str());
    std::remove(again.c_str());
}

std::string FixturePath(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../fixtures/" + name;
}

std::string Utf16LeWithBom(const std::string& utf8) {
    std::u16string text = reg::FromUtf8(utf8);
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

TEST_F(Registry, HandWrittenRegFileLoadsInEitherEncoding) {
    const std::string utf8 = ReadAll(FixturePath("registry_sample.reg"));
    ASSERT_FALSE(utf8.empty()) << "fixture missing";
    struct Value {
        const char16_t* key;
        const char16_t* name;
        ULONG type;
        std::vector<uint8_t> data;
    };
    const char16_t* sample = u"\\Registry\\Machine\\SOFTWARE\\Zx Sample";
    std::vector<uint8_t> wrapped;
    for (int b = 0x10; b <= 0x30; b++) wrapped.push_back(uint8_t(b));
    const Value expected[] = {
        {sample, u"", REG_SZ, SzBytes(u"Sample default")},
        {sample, u"Path", REG_SZ, SzBytes(u"C:\\Program Files\\Zx \"Sample\"")},
        {sample, u"Count", REG_DWORD, Bytes({0x2A, 0, 0, 0})},
        {sample, u"Blob", REG_BINARY, Bytes({0, 1, 2, 0xFE, 0xFF})},
        {sample, u"List", REG_MULTI_SZ, Bytes({'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0, 0})},
        {sample, u"Expand", REG_EXPAND_SZ, SzBytes(u"%WINDIR%\\x")},
        {sample, u"Big", REG_QWORD, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
        {sample, u"Empty", REG_NONE, {}},
        {sample, u"Größe", REG_SZ, SzBytes(u"grün")},
        {u"\\Registry\\Machine\\SOFTWARE\\Zx Sample\\Nested\\Deeper", u"Wrapped", REG_BINARY, wrapped},
        {u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32", u"",
         REG_SZ, SzBytes(u"C:\\Windows\\system32\\zx.dll")},
        {u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32",
         u"ThreadingModel", REG_SZ, SzBytes(u"Apartment")},
    };
    for (const auto& encoded : {utf8, "\xEF\xBB\xBF" + utf8, Utf16LeWithBom(utf8)}) {
        SCOPED_TRACE(encoded[0] == '\xFF' ? "UTF-16LE" : encoded[0] == '\xEF' ? "UTF-8 with BOM" : "UTF-8");
        reg::ResetForTest();
        std::string error;
        ASSERT_EQ(reg::LoadText(encoded, &error), STATUS_SUCCESS) << error;
        for (const auto& e : expected) {
            reg::Key key;
            ASSERT_EQ(reg::OpenKey(e.key, reg::View::Native64, &key), STATUS_SUCCESS) << reg::ToUtf8(e.key);
            reg::Value v;
            ASSERT_EQ(reg::QueryValue(key, e.name, &v), STATUS_SUCCESS) << reg::ToUtf8(e.name);
            EXPECT_EQ(v.type, e.type) << reg::ToUtf8(e.name);
            EXPECT_EQ(v.data, e.data) << reg::ToUtf8(e.name);
        }
        reg::Key key;
        ASSERT_EQ(reg::OpenKey(sample, reg::View::Native64, &key), STATUS_SUCCESS);
        reg::Value gone;
        EXPECT_EQ(reg::QueryValue(key, u"Gone", &gone), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(reg::ValueCount(key), 9u);
        EXPECT_EQ(reg::OpenKey(key, u"Doomed", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    }
}

TEST_F(Registry, MalformedRegTextIsRefusedNamingTheLine) {
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n", "line 1:"},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_NOWHERE\\X]\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n\n\"orphan\"=dword:1\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=dword:123456789\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=hex:1,2\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=\"unterminated\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=\"C:\\path\"\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=word:1\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\" dword:1\n", "line 3:"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\nstray\n", "line 3:"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(reg::LoadText(c.text, &error), STATUS_INVALID_PARAMETER) << c.text;
        EXPECT_EQ(error.rfind(c.line, 0), 0u) << c.text << " gave: " << error;
    }
    EXPECT_EQ(reg::LoadFile(TempFile("does_not_exist.reg")), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, DeviceKeysOpenFromAnyDeviceOfTheStack) {
    PDRIVER_OBJECT bus = zx::io::CreateDriverObject(L"RegBus");
    PDRIVER_OBJECT function = zx::io::CreateDriverObject(L"RegFunction");
    PDEVICE_OBJECT pdo, fdo, stranger;
    ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(function, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(function, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stranger), STATUS_SUCCESS);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    const std::u16string deviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1&PID_2\\S";
    const std::u16string driverKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{g}\\0003";
    reg::AssignDeviceKeys(pdo, deviceKey, driverKey);
    reg::Key key;
    ASSERT_EQ(reg::PrepareKey(driverKey, &key), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(key, u"InfPath", u"oem9.inf"), STATUS_SUCCESS);

    for (PDEVICE_OBJECT device : {pdo, fdo}) {
        HANDLE h;
        ASSERT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h), STATUS_SUCCESS);
        ULONG type;
        std::vector<uint8_t> data;
        EXPECT_EQ(Get(h, L"InfPath", &type, &data), STATUS_SUCCESS);
        EXPECT_EQ(data, SzBytes(u"oem9.inf"));
        ZwClose(h);
        ASSERT_EQ(IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
        EXPECT_EQ(Set(h, L"FromDriver", REG_DWORD, Bytes({1, 0, 0, 0})), STATUS_SUCCESS);
        ZwClose(h);
    }
    reg::Key parameters;
    EXPECT_EQ(reg::OpenKey(deviceKey + u"\\Device Parameters", reg::View::Native64, &parameters), STATUS_SUCCESS);
    EXPECT_EQ(reg::ValueCount(parameters), 1u);

    HANDLE h = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(stranger, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(h, nullptr);

    reg::ForgetDeviceKeys(pdo);
    IoDetachDevice(pdo);
    for (PDEVICE_OBJECT d : {stranger, fdo, pdo}) IoDeleteDevice(d);
    zx::io::DeleteDriverObject(bus);
    zx::io::DeleteDriverObject(function);
}

// A driver that reads its unit's InfPath in AddDevice as the package does:
// the software key of the PDO, a 255-byte partial-information buffer.
std::vector<std::u16string> g_infPathsSeen;

NTSTATUS ReadInfPathOnAdd(PDRIVER_OBJECT, PDEVICE_OBJECT pdo) {
    HANDLE h;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h);
    if (!NT_SUCCESS(status)) return status;
    UCHAR buffer[255];
    ULONG result;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"InfPath");
    status = ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result);
    ZwClose(h);
    if (!NT_SUCCESS(status)) return status;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    g_infPathsSeen.emplace_back(reinterpret_cast<const char16_t*>(info->Data));
    return STATUS_SUCCESS;
}

NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    HANDLE h;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = ZwOpenKey(&h, KEY_ALL_ACCESS, &oa);  // the machine made the service key
    if (!NT_SUCCESS(status)) return status;
    ZwClose(h);
    driver->DriverExtension->AddDevice = ReadInfPathOnAdd;
    return STATUS_SUCCESS;
}

TEST_F(Registry, MachineUnitsCarryTheirDriverKeyWithInfPath) {
    g_infPathsSeen.clear();
    zx::machine::Machine machine;
    ASSERT_EQ(machine.LoadDriver(L"ZxRegProbe", ProbeDriverEntry), STATUS_SUCCESS);
    int first = machine.PlugUnit();
    machine.SetUnitInfPath(u"oem12.inf");
    machine.SetUnitUsbIds(0x1234, 0xABCD);
    int second = machine.PlugUnit();
    EXPECT_EQ(machine.AddDeviceStatus(first), STATUS_SUCCESS);
    EXPECT_EQ(machine.AddDeviceStatus(second), STATUS_SUCCESS);
    EXPECT_EQ(g_infPathsSeen, (std::vector<std::u16string>{u"oem5.inf", u"oem12.inf"}));

    reg::Key key;
    EXPECT_EQ(reg::OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                           u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0001",
                           reg::View::Native64, &key),
              STATUS_SUCCESS);
    std::u16string name;
    ASSERT_EQ(reg::OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_ABCD",
                           reg::View::Native64, &key),
              STATUS_SUCCESS);
    EXPECT_EQ(reg::SubKeyCount(key), 1u);

    // A fault armed for the driver's open is the driver's, not the machine's.
    int failed = machine.PlugUnit({}, [] { zx::faults::FailNth(zx::faults::Kind::RegistryOpen, 1); });
    EXPECT_EQ(machine.AddDeviceStatus(failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(machine.UnloadDriver().empty());
}

}  // namespace
