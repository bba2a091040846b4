// The object manager: namespace and links, handles and their checks, object
// lifetime and the reference rules.
#include <gtest/gtest.h>
#include <wdm.h>

#include <thread>

#include "verifier_expect.h"
#include "zx/io.h"
#include "zx/object.h"

#include "kernel_test_util.h"

namespace {

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

using zx::test::Name;

class Namespace : public testing::Test {
protected:
    void SetUp() override {
        driver_ = zx::io::CreateDriverObject(L"ObTest");
        ASSERT_NE(driver_, nullptr);
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver_->MajorFunction[major] = &Succeed;
        UNICODE_STRING device = Name(L"\\Device\\ObTestX");
        ASSERT_EQ(IoCreateDevice(driver_, 0, &device, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device_),
                  STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        UNICODE_STRING dos = Name(L"\\DosDevices\\ObTestX");
        ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&dos, &device), STATUS_SUCCESS);
        UNICODE_STRING alias = Name(L"\\??\\ObAlias");
        ASSERT_EQ(IoCreateSymbolicLink(&alias, &dos), STATUS_SUCCESS);  // a link to a link
    }
    void TearDown() override {
        for (const WCHAR* link : {L"\\??\\ObAlias", L"\\DosDevices\\ObTestX"}) {
            UNICODE_STRING u = Name(link);
            IoDeleteSymbolicLink(&u);
        }
        if (device_) IoDeleteDevice(device_);
        zx::io::DeleteDriverObject(driver_);
        EXPECT_TRUE(zx::ob::OutstandingDriverReferences().empty());
    }
    NTSTATUS Lookup(const WCHAR* path, bool caseInsensitive, void** object, std::u16string* rest) {
        UNICODE_STRING u = Name(path);
        NTSTATUS status = zx::ob::LookupPath(&u, caseInsensitive, object, rest);
        if (NT_SUCCESS(status)) zx::ob::Dereference(*object);
        return status;
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(Namespace, ResolvesLinksCaseInsensitivelyAndKeepsTheRemainder) {
    struct Case {
        const WCHAR* path;
        bool caseInsensitive;
        NTSTATUS status;
        const char16_t* remainder;
    };
    const Case cases[] = {
        {L"\\Device\\ObTestX", true, STATUS_SUCCESS, u""},
        {L"\\DosDevices\\ObTestX", true, STATUS_SUCCESS, u""},
        {L"\\??\\obtestx\\pin\\0", true, STATUS_SUCCESS, u"\\pin\\0"},
        {L"\\DOSDEVICES\\obalias", true, STATUS_SUCCESS, u""},
        {L"\\Device\\obtestx", false, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {L"\\Device\\Missing", true, STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {L"\\Missing\\ObTestX", true, STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
        {L"Device\\ObTestX", true, STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr},
    };
    for (const auto& c : cases) {
        void* object = nullptr;
        std::u16string rest;
        ASSERT_EQ(Lookup(c.path, c.caseInsensitive, &object, &rest), c.status);
        if (c.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(object, device_);
        EXPECT_EQ(rest, c.remainder);
    }
    EXPECT_TRUE(zx::ob::SymbolicLinkExists(u"\\??\\OBTESTX")) << "\\DosDevices links live in \\??";
}

TEST_F(Namespace, DeletedLinksAndDevicesAreGoneAndTheirNamesFreeAtOnce) {
    HANDLE file;
    ASSERT_EQ(zx::io::CreateFile(L"\\??\\ObAlias", FILE_ALL_ACCESS, KernelMode, &file), STATUS_SUCCESS);

    UNICODE_STRING alias = Name(L"\\??\\ObAlias");
    ASSERT_EQ(IoDeleteSymbolicLink(&alias), STATUS_SUCCESS);
    void* object;
    std::u16string rest;
    EXPECT_EQ(Lookup(L"\\??\\ObAlias", true, &object, &rest), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoDeleteSymbolicLink(&alias), STATUS_OBJECT_NAME_NOT_FOUND);

    // The open file keeps the deleted device's memory, not its name.
    PDEVICE_OBJECT old = device_;
    IoDeleteDevice(device_);
    device_ = nullptr;
    EXPECT_EQ(Lookup(L"\\DosDevices\\ObTestX", true, &object, &rest), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(zx::ob::IsObject(old));
    UNICODE_STRING name = Name(L"\\Device\\ObTestX");
    EXPECT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device_),
              STATUS_SUCCESS);
    EXPECT_EQ(Lookup(L"\\DosDevices\\ObTestX", true, &object, &rest), STATUS_SUCCESS);
    EXPECT_EQ(object, device_);

    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    EXPECT_FALSE(zx::ob::IsObject(old)) << "the last file reference frees the deleted device";
}

TEST_F(Namespace, NameCollisionsAndMissingDirectoriesAreRefused) {
    PDEVICE_OBJECT second = nullptr;
    UNICODE_STRING same = Name(L"\\device\\OBTESTX");
    EXPECT_EQ(IoCreateDevice(driver_, 0, &same, FILE_DEVICE_UNKNOWN, 0, FALSE, &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    UNICODE_STRING nowhere = Name(L"\\NoSuchDirectory\\X");
    EXPECT_EQ(IoCreateDevice(driver_, 0, &nowhere, FILE_DEVICE_UNKNOWN, 0, FALSE, &second), STATUS_OBJECT_PATH_NOT_FOUND);
    UNICODE_STRING link = Name(L"\\DosDevices\\ObAlias");
    UNICODE_STRING target = Name(L"\\Device\\ObTestX");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(zx::io::DevicesOf(driver_), std::vector<PDEVICE_OBJECT>{device_});
}

// ---------------------------------------------------------------------------

class Handles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ZwCreateEvent(&limited_, SYNCHRONIZE | EVENT_QUERY_STATE, nullptr, NotificationEvent, FALSE),
                  STATUS_SUCCESS);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ASSERT_EQ(ZwCreateEvent(&kernel_, EVENT_ALL_ACCESS, &attributes, SynchronizationEvent, FALSE), STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(ZwClose(limited_), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(kernel_), STATUS_SUCCESS);
        EXPECT_TRUE(zx::ob::OutstandingDriverReferences().empty());
    }
    HANDLE limited_ = nullptr;
    HANDLE kernel_ = nullptr;
};

TEST_F(Handles, ValuesAreMultiplesOfFourAndKernelHandlesHaveTheTopBit) {
    auto user = reinterpret_cast<uintptr_t>(limited_);
    auto kernel = reinterpret_cast<uintptr_t>(kernel_);
    EXPECT_EQ(user % 4, 0u);
    EXPECT_EQ(kernel % 4, 0u);
    EXPECT_EQ(user >> 63, 0u);
    EXPECT_EQ(kernel >> 63, 1u);
    EXPECT_LE(user, 0x7FFFFFFFu) << "a 32-bit caller's sign extension must not change a user handle";
}

TEST_F(Handles, ReferenceByHandleChecksTypeAccessAndMode) {
    HANDLE closed;
    ASSERT_EQ(ZwCreateEvent(&closed, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(closed), STATUS_SUCCESS);
    struct Case {
        HANDLE handle;
        ACCESS_MASK desired;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS status;
    };
    const Case cases[] = {
        {limited_, SYNCHRONIZE, *ExEventObjectType, UserMode, STATUS_SUCCESS},
        {limited_, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, STATUS_ACCESS_DENIED},
        {limited_, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, STATUS_SUCCESS},
        {limited_, SYNCHRONIZE, *IoFileObjectType, KernelMode, STATUS_OBJECT_TYPE_MISMATCH},
        {limited_, SYNCHRONIZE, nullptr, UserMode, STATUS_SUCCESS},
        {kernel_, SYNCHRONIZE, *ExEventObjectType, UserMode, STATUS_INVALID_HANDLE},
        {kernel_, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, STATUS_SUCCESS},
        {closed, SYNCHRONIZE, *ExEventObjectType, KernelMode, STATUS_INVALID_HANDLE},
        {reinterpret_cast<HANDLE>(uintptr_t(0x7FF0)), 0, nullptr, KernelMode, STATUS_INVALID_HANDLE},
        {reinterpret_cast<HANDLE>(uintptr_t(reinterpret_cast<uintptr_t>(limited_) + 1)), 0, nullptr, KernelMode,
         STATUS_INVALID_HANDLE},
    };
    for (size_t i = 0; i < ARRAYSIZE(cases); ++i) {
        const Case& c = cases[i];
        PVOID object = reinterpret_cast<PVOID>(1);
        OBJECT_HANDLE_INFORMATION info{};
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, c.desired, c.type, c.mode, &object, &info), c.status)
            << "case " << i;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_TRUE(zx::ob::IsObject(object));
            if (c.mode == UserMode) {
                EXPECT_EQ(info.GrantedAccess & c.desired, c.desired);
            }
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr) << "case " << i;
        }
    }
    EXPECT_EQ(ZwClose(closed), STATUS_INVALID_HANDLE);
}

// ZwClose runs only at PASSIVE_LEVEL; above it the handle stays open.
TEST_F(Handles, ZwCloseAbovePassiveLevelIsRefused) {
    HANDLE handle;
    ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_FALSE(NT_SUCCESS(ZwClose(handle)));
    KeLowerIrql(old);
    EXPECT_VIOLATION("IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS) << "the refused close left the handle open";
}

TEST_F(Handles, TablesArePerProcess) {
    zx::ob::Process* other = zx::ob::CreateProcess(true);
    EXPECT_TRUE(zx::ob::IsWow64(other));
    zx::ob::SetCurrentProcess(other);
    PVOID object;
    EXPECT_EQ(ObReferenceObjectByHandle(limited_, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    HANDLE own;
    ASSERT_EQ(ZwCreateEvent(&own, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(kernel_, SYNCHRONIZE, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_SUCCESS) << "kernel handles resolve in every process";
    ObDereferenceObject(object);
    ASSERT_EQ(ObReferenceObjectByHandle(own, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    zx::ob::SetCurrentProcess(nullptr);
    zx::ob::DestroyProcess(other);  // closes `own`
    EXPECT_EQ(zx::ob::HandleCount(object), 0);
    EXPECT_EQ(zx::ob::PointerCount(object), 1);
    ObDereferenceObject(object);
    EXPECT_FALSE(zx::ob::IsObject(object));
}

TEST(ObjectLifetime, AReferencedEventOutlivesItsHandleAndStillWakesWaiters) {
    HANDLE handle;
    ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE), STATUS_SUCCESS);
    PVOID event;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(zx::ob::PointerCount(event), 2);
    EXPECT_EQ(zx::ob::HandleCount(event), 1);
    std::thread waiter([event] {
        EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    });
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_TRUE(zx::ob::IsObject(event));
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(event)), 0) << "a synchronization event resets on release";
    auto leaks = zx::ob::OutstandingDriverReferences();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].object, event);
    EXPECT_STREQ(leaks[0].typeName, "Event");
    EXPECT_EQ(ObDereferenceObject(event), 0);
    EXPECT_FALSE(zx::ob::IsObject(event));
    EXPECT_TRUE(zx::ob::OutstandingDriverReferences().empty());
}

// Objects live in pool on Windows: a device whose extension still holds a
// set timer when its memory goes is bug check TIMER_OR_DPC_INVALID, as a
// pool block would be.
TEST(ObjectLifetime, ADeviceDeletedWithATimerSetInItsExtensionIsReported) {
    PDRIVER_OBJECT driver = zx::io::CreateDriverObject(L"ObTimerTest");
    ASSERT_NE(driver, nullptr);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, sizeof(KTIMER), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    auto* timer = static_cast<PKTIMER>(device->DeviceExtension);
    KeInitializeTimer(timer);
    LARGE_INTEGER due = zx::test::Relative(10000);
    KeSetTimer(timer, due, nullptr);
    IoDeleteDevice(device);
    EXPECT_VIOLATION("TIMER_OR_DPC_INVALID");
    zx::io::DeleteDriverObject(driver);
}

TEST(ObjectLifetime, UnbalancedDereferencesAreReported) {
    HANDLE handle;
    ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    PVOID event;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &event, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(event);
    ObDereferenceObject(event);  // one too many: only the handle's reference is left
    EXPECT_VIOLATION("OBJECT_REFERENCE_UNDERFLOW");
    EXPECT_TRUE(zx::ob::IsObject(event)) << "the refused dereference leaves the handle's object alone";

    ObReferenceObject(event);
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    ObDereferenceObject(event);
    ObDereferenceObject(event);  // the object is gone
    EXPECT_VIOLATION("OBJECT_NOT_FOUND");

    int notAnObject = 0;
    ObDereferenceObject(&notAnObject);
    EXPECT_VIOLATION("OBJECT_NOT_FOUND");
    EXPECT_FALSE(zx::ob::IsObject(&notAnObject));
}

TEST(ObjectLifetime, NamedEventsAreFoundByName) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\BaseNamedObjects\\ObTestEvent");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE first, second;
    ASSERT_EQ(ZwCreateEvent(&first, EVENT_ALL_ACCESS, &attributes, NotificationEvent, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(ZwCreateEvent(&second, EVENT_ALL_ACCESS, &attributes, NotificationEvent, TRUE),
              STATUS_OBJECT_NAME_COLLISION);
    void* found;
    std::u16string rest;
    ASSERT_EQ(zx::ob::LookupPath(&name, true, &found, &rest), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(found)), 1);
    zx::ob::Dereference(found);
    ASSERT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(zx::ob::LookupPath(&name, true, &found, &rest), STATUS_OBJECT_NAME_NOT_FOUND)
        << "the name goes with the object";
}

}  // namespace
