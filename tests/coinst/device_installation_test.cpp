// The machine's device installation: which install functions reach the
// co-installer, in which passes and with what, and that it goes on whatever
// the co-installer answers.
#include <gtest/gtest.h>

#include "zx/device_installation.h"
#include "zx/file_area.h"
#include "zx/registry.h"

namespace zx::test {
namespace {

zx::machine::DriverPackage AnsweringPackage() {
    zx::machine::DriverPackage package;
    package.libraries = {{"Answer.dll", ZX_ANSWERING_COINSTALLER, ZX_ANSWERING_COINSTALLER_DEF, false}};
    package.coInstaller = "Answer.dll";
    package.entryPoint = "AnsweringCoInstaller";
    return package;
}

TEST(DeviceInstallation, PostProcessingIsGivenWhenAskedAndErrorsDoNotStopTheInstallation) {
    const zx::machine::DriverPackage package = AnsweringPackage();
    const zx::machine::InstallationRecord installed = zx::machine::InstallDevice(package);
    ASSERT_TRUE(installed.loaded && installed.found);
    struct Expected {
        DI_FUNCTION function;
        bool postProcessing;
        DWORD answer;
    } expected[] = {
        {DIF_INSTALLINTERFACES, false, NO_ERROR},
        {DIF_INSTALLDEVICE, false, DWORD(ERROR_DI_POSTPROCESSING_REQUIRED)},
        {DIF_INSTALLDEVICE, true, 0x1000 + NO_ERROR},  // the default handling's result passed on
        {DIF_NEWDEVICEWIZARD_FINISHINSTALL, false, NO_ERROR},
    };
    ASSERT_EQ(installed.calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(installed.calls[i].function, expected[i].function) << "call " << i;
        EXPECT_EQ(installed.calls[i].postProcessing, expected[i].postProcessing) << "call " << i;
        EXPECT_EQ(installed.calls[i].answer, expected[i].answer) << "call " << i;
    }
    const zx::machine::InstallationRecord removed = zx::machine::RemoveDevice(package);
    ASSERT_EQ(removed.calls.size(), 1u);
    EXPECT_EQ(removed.calls[0].answer, DWORD(ERROR_DI_DONT_INSTALL)) << "recorded, and the removal went on";
}

TEST(DeviceInstallation, AMissingLibraryOrEntryPointIsRecordedAndNothingIsCalled) {
    struct Case {
        const char* coInstaller;
        const char* entryPoint;
        bool loaded;
        DWORD error;
    } cases[] = {
        {"Missing.dll", "AnsweringCoInstaller", false, 126},  // ERROR_MOD_NOT_FOUND
        {"Answer.dll", "ProcCoInst", true, 127},              // ERROR_PROC_NOT_FOUND
    };
    for (const Case& c : cases) {
        zx::machine::DriverPackage package = AnsweringPackage();
        package.coInstaller = c.coInstaller;
        package.entryPoint = c.entryPoint;
        const zx::machine::InstallationRecord record = zx::machine::InstallDevice(package);
        EXPECT_EQ(record.loaded, c.loaded) << c.coInstaller;
        EXPECT_FALSE(record.found) << c.coInstaller;
        EXPECT_EQ(record.loadError, c.error) << c.coInstaller;
        EXPECT_TRUE(record.calls.empty()) << c.coInstaller;
    }
}

}  // namespace
}  // namespace zx::test
