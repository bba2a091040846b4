// Security of named devices: IoCreateDeviceSecure and its SDDL subset, the
// access check of every user-mode open with the token of the caller's
// process (mandatory labels included), names below a device with and without
// FILE_DEVICE_SECURE_OPEN, kernel-mode opens, and the rule against named
// devices left unsecured.
#include <wdmsec.h>

#include <atomic>
#include <string>

#include "kernel_test_util.h"
#include "verifier_expect.h"
#include "zx/io.h"
#include "zx/object.h"
#include "zx/security.h"

namespace zx::test {
namespace {

using zx::se::Account;

std::atomic<int> g_creates{0};

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) ++g_creates;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

const WCHAR kDeviceName[] = L"\\Device\\SeTestDevice";
// The control device's descriptor: SYSTEM and administrators all access,
// everyone read and write; the default label keeps low integrity from
// writing.
const WCHAR kControlSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)";

class DeviceSecurity : public testing::Test {
protected:
    void SetUp() override {
        g_creates = 0;
        driver_ = zx::io::CreateDriverObject(L"SeTest");
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver_->MajorFunction[major] = &Succeed;
    }
    void TearDown() override {
        for (zx::ob::Process* p : processes_) zx::ob::DestroyProcess(p);
        if (device_) IoDeleteDevice(device_);
        zx::io::FlushDeferredWork();
        zx::io::DeleteDriverObject(driver_);
    }

    NTSTATUS CreateSecure(const WCHAR* sddl, ULONG characteristics = FILE_DEVICE_SECURE_OPEN) {
        UNICODE_STRING name = Name(kDeviceName);
        UNICODE_STRING string = Name(sddl);
        NTSTATUS status = IoCreateDeviceSecure(driver_, 0, &name, FILE_DEVICE_UNKNOWN, characteristics, FALSE, &string,
                                               nullptr, &device_);
        if (device_) device_->Flags &= ~DO_DEVICE_INITIALIZING;
        return status;
    }

    // Opens the path as a user-mode request of a process of the account;
    // the handle stays in that process until the test ends. `granted` gets
    // the handle's access.
    NTSTATUS OpenAs(Account account, const WCHAR* path, ACCESS_MASK access, KPROCESSOR_MODE mode = UserMode,
                    ACCESS_MASK* granted = nullptr) {
        zx::ob::Process* process = zx::ob::CreateProcess(false, account);
        processes_.push_back(process);
        zx::ob::SetCurrentProcess(process);
        HANDLE handle = nullptr;
        NTSTATUS status = zx::io::CreateFile(path, access, mode, &handle);
        if (NT_SUCCESS(status) && granted) {
            void* file;
            EXPECT_EQ(zx::ob::ReferenceByHandle(handle, *IoFileObjectType, mode, &file, granted), STATUS_SUCCESS);
            zx::ob::Dereference(file);
        }
        zx::ob::SetCurrentProcess(nullptr);
        return status;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::vector<zx::ob::Process*> processes_;
};

// The documented subset is "D:P" with allow entries of generic, standard or
// hexadecimal rights for the listed SIDs; a label is the one addition.
// Everything else is refused before any device is made.
TEST_F(DeviceSecurity, SddlOutsideTheSubsetIsRefused) {
    const WCHAR* refused[] = {
        L"",
        L"D:(A;;GA;;;SY)",                  // not protected
        L"D:P",                             // no entry
        L"O:BAD:P(A;;GA;;;SY)",             // an owner
        L"D:P(D;;GA;;;WD)",                 // a deny entry
        L"D:P(A;CI;GA;;;SY)",               // entry flags
        L"D:P(A;;GA;;;SY;)",                // seven fields
        L"D:P(A;;GA;;SY)",                  // five fields
        L"D:P(A;;FA;;;SY)",                 // file rights are not in the subset
        L"D:P(A;;G;;;SY)",                  // half a code
        L"D:P(A;;0x;;;SY)",                 // no hexadecimal digits
        L"D:P(A;;0x123456789;;;SY)",        // more than 32 bits
        L"D:P(A;;0x12G;;;SY)",              // not hexadecimal
        L"D:P(A;;GA;;;XX)",                 // an unknown SID
        L"D:P(A;;GA;;;S-1-5-18)",           // SIDs by number are not in the subset
        L"d:p(a;;ga;;;sy)",                 // codes are upper case
        L"D:P(A;;GA;;;SY",                  // unclosed
        L"D:P(A;;GA;;;SY)x",                // trailing text
        L"D:P(A;;GA;;;SY)S:(ML;;NW;;;ME)",  // a mandatory label: the subset has no system list
        L"D:P(A;;GA;;;SY)S:",               // a system list, empty
    };
    for (const WCHAR* sddl : refused) {
        device_ = nullptr;
        EXPECT_EQ(CreateSecure(sddl), STATUS_INVALID_PARAMETER) << sddl;
        EXPECT_EQ(device_, nullptr);
        ASSERT_EQ(driver_->DeviceObject, nullptr) << "no device is made";
    }
    UNICODE_STRING sddl = Name(kControlSddl);
    PDEVICE_OBJECT unnamed = nullptr;
    EXPECT_EQ(IoCreateDeviceSecure(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr, &unnamed),
              STATUS_INVALID_PARAMETER)
        << "unnamed devices are IoCreateDevice's";
    UNICODE_STRING name = Name(kDeviceName);
    EXPECT_EQ(IoCreateDeviceSecure(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, nullptr, nullptr, &unnamed),
              STATUS_INVALID_PARAMETER);

    EXPECT_EQ(CreateSecure(L"D:P(A;;0x1F01FF;;;BA)(A;;GRGWGXRCSDWDWO;;;SY)(A;;GR;;;AU)"), STATUS_SUCCESS);
}

// Opens of the device and of a name below it, with the control device's
// descriptor and FILE_DEVICE_SECURE_OPEN, by each account. A refused open
// never reaches the driver.
TEST_F(DeviceSecurity, EveryUserModeOpenIsCheckedAgainstTheCallersToken) {
    ASSERT_EQ(CreateSecure(kControlSddl), STATUS_SUCCESS);
    struct Case {
        Account account;
        const WCHAR* path;
        ACCESS_MASK access;
        NTSTATUS expected;
    } cases[] = {
        {Account::System, L"\\Device\\SeTestDevice", GENERIC_ALL, STATUS_SUCCESS},
        {Account::Administrator, L"\\Device\\SeTestDevice", GENERIC_ALL, STATUS_SUCCESS},
        {Account::StandardUser, L"\\Device\\SeTestDevice", GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {Account::StandardUser, L"\\Device\\SeTestDevice", FILE_READ_DATA | FILE_WRITE_DATA, STATUS_SUCCESS},
        {Account::StandardUser, L"\\Device\\SeTestDevice", 0, STATUS_SUCCESS},
        {Account::StandardUser, L"\\Device\\SeTestDevice", GENERIC_ALL, STATUS_ACCESS_DENIED},
        {Account::StandardUser, L"\\Device\\SeTestDevice", WRITE_DAC, STATUS_ACCESS_DENIED},
        {Account::StandardUser, L"\\Device\\SeTestDevice", GENERIC_EXECUTE, STATUS_ACCESS_DENIED},
        {Account::LowIntegrity, L"\\Device\\SeTestDevice", GENERIC_READ | GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {Account::LowIntegrity, L"\\Device\\SeTestDevice", GENERIC_READ, STATUS_SUCCESS},
        {Account::LowIntegrity, L"\\Device\\SeTestDevice", FILE_WRITE_DATA, STATUS_ACCESS_DENIED},
        {Account::LowIntegrity, L"\\Device\\SeTestDevice", FILE_READ_ATTRIBUTES, STATUS_SUCCESS},
        {Account::StandardUser, L"\\Device\\SeTestDevice\\anything", GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {Account::StandardUser, L"\\Device\\SeTestDevice\\anything", GENERIC_ALL, STATUS_ACCESS_DENIED},
        {Account::LowIntegrity, L"\\Device\\SeTestDevice\\anything", GENERIC_READ | GENERIC_WRITE,
         STATUS_ACCESS_DENIED},
        {Account::Administrator, L"\\Device\\SeTestDevice\\anything", GENERIC_ALL, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        int before = g_creates;
        EXPECT_EQ(OpenAs(c.account, c.path, c.access), c.expected)
            << "case " << (&c - cases) << ": account " << int(c.account) << ", access " << std::hex << c.access;
        EXPECT_EQ(g_creates - before, NT_SUCCESS(c.expected) ? 1 : 0) << "the driver sees granted opens only";
    }
}

// MAXIMUM_ALLOWED grants what the descriptor and the label leave.
TEST_F(DeviceSecurity, MaximumAllowedGrantsWhatIsLeft) {
    ASSERT_EQ(CreateSecure(L"D:P(A;;GA;;;SY)(A;;GRGW;;;WD)"), STATUS_SUCCESS);
    ACCESS_MASK standard = 0, low = 0;
    ASSERT_EQ(OpenAs(Account::StandardUser, kDeviceName, MAXIMUM_ALLOWED, UserMode, &standard), STATUS_SUCCESS);
    EXPECT_EQ(standard, ACCESS_MASK(FILE_GENERIC_READ | FILE_GENERIC_WRITE));
    // The default label: medium, no write up.
    ASSERT_EQ(OpenAs(Account::LowIntegrity, kDeviceName, MAXIMUM_ALLOWED, UserMode, &low), STATUS_SUCCESS);
    EXPECT_EQ(low, ACCESS_MASK(FILE_GENERIC_READ));
}

// Without FILE_DEVICE_SECURE_OPEN only the device itself is checked: a name
// below it goes to the driver unchecked, as on Windows.
TEST_F(DeviceSecurity, WithoutSecureOpenANameBelowTheDeviceIsNotChecked) {
    ASSERT_EQ(CreateSecure(kControlSddl, 0), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(Account::LowIntegrity, kDeviceName, GENERIC_READ | GENERIC_WRITE), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenAs(Account::LowIntegrity, L"\\Device\\SeTestDevice\\anything", GENERIC_READ | GENERIC_WRITE),
              STATUS_SUCCESS);
    EXPECT_EQ(g_creates, 1);
}

// A named device made by IoCreateDevice gets the default descriptor: all for
// SYSTEM and administrators, read, write and execute for everyone, medium
// label with no write up.
TEST_F(DeviceSecurity, NamedDevicesWithoutADescriptorGetTheDefaultOne) {
    UNICODE_STRING name = Name(kDeviceName);
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device_),
              STATUS_SUCCESS);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(OpenAs(Account::StandardUser, kDeviceName, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE),
              STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(Account::StandardUser, kDeviceName, GENERIC_ALL), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenAs(Account::Administrator, kDeviceName, GENERIC_ALL), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(Account::LowIntegrity, kDeviceName, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(Account::LowIntegrity, kDeviceName, GENERIC_READ | GENERIC_WRITE), STATUS_ACCESS_DENIED);
}

// Kernel-mode opens are not access-checked, whatever the current process.
TEST_F(DeviceSecurity, KernelModeOpensAreNotChecked) {
    ASSERT_EQ(CreateSecure(kControlSddl), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(Account::LowIntegrity, kDeviceName, GENERIC_ALL, KernelMode), STATUS_SUCCESS);
    zx::ob::Process* low = zx::ob::CreateProcess(false, Account::LowIntegrity);
    processes_.push_back(low);
    zx::ob::SetCurrentProcess(low);
    UNICODE_STRING name = Name(kDeviceName);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file, &device), STATUS_SUCCESS);
    zx::ob::SetCurrentProcess(nullptr);
    if (file) ObDereferenceObject(file);
}

// The rule fires for a named device with neither its own descriptor nor
// FILE_DEVICE_SECURE_OPEN, and only for it.
TEST_F(DeviceSecurity, UnsecuredNamedDevicesAreReported) {
    UNICODE_STRING name = Name(kDeviceName);
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
    EXPECT_VIOLATION("UNSECURED_NAMED_DEVICE_OBJECT");
    IoDeleteDevice(device_);
    device_ = nullptr;
    PDEVICE_OBJECT autogenerated = nullptr;
    ASSERT_EQ(
        IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &autogenerated),
        STATUS_SUCCESS);
    EXPECT_VIOLATION("UNSECURED_NAMED_DEVICE_OBJECT");
    IoDeleteDevice(autogenerated);

    PDEVICE_OBJECT unnamed = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &unnamed), STATUS_SUCCESS);
    IoDeleteDevice(unnamed);
    ASSERT_EQ(CreateSecure(kControlSddl, 0), STATUS_SUCCESS);
    EXPECT_EQ(zx::verifier::Pending(), 0u) << "an unnamed device, and a named one with its own descriptor";
}

}  // namespace
}  // namespace zx::test
