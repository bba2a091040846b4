// The co-installer as device installation meets it: loaded by file name from
// the system directory, called through ProcCoInst, judged by the registry
// and the file area it leaves.
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "zx/asio_host.h"
#include "zx/built_package.h"
#include "zx/file_area.h"
#include "zx/registry.h"
#include "zx/win32.h"

namespace zx::test {
namespace {

constexpr char16_t kClass64[] =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}";
// The 32-bit view is addressed by its full path below Wow6432Node, so the helpers below can read
// both views through the native 64-bit one.
constexpr char16_t kClass32[] =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}";
constexpr char16_t kEntry64[] = u"\\Registry\\Machine\\SOFTWARE\\ASIO\\Zentora XL";
constexpr char16_t kEntry32[] = u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\ASIO\\Zentora XL";
constexpr char kControlPanelFile[] = "C:\\Windows\\system32\\Kxcp7394.cpl";

// What one registry view must hold after installation. The tests loop over both views, and name
// tells in a failure message which one it was.
struct View {
    const char* name;
    const char16_t* classKey;
    const char16_t* entryKey;
    const char16_t* serverPath;
};
// Both server paths name system32, also that of the 32-bit build: a 32-bit process that loads from
// this path is redirected by Windows to the directory of the 32-bit files.
const View kViews[] = {
    {"64-bit", kClass64, kEntry64, u"C:\\Windows\\system32\\Kxas7394.dll"},
    {"32-bit", kClass32, kEntry32, u"C:\\Windows\\system32\\Kxaw7394.dll"},
};

// Any failure to open counts as absent, not just a key that does not exist.
bool KeyExists(const std::u16string& path) {
    zx::registry::Key key;
    return NT_SUCCESS(zx::registry::OpenKey(path, zx::registry::View::Native64, &key));
}

// A REG_SZ value as stored, NUL included; "<missing>" when there is none.
std::u16string Stored(const std::u16string& path, const std::u16string& name, ULONG* type = nullptr) {
    // A missing key and a missing value give the same "<missing>", and type is then left as the
    // caller set it.
    zx::registry::Key key;
    zx::registry::Value value;
    if (!NT_SUCCESS(zx::registry::OpenKey(path, zx::registry::View::Native64, &key)) ||
        !NT_SUCCESS(zx::registry::QueryValue(key, name, &value)))
        return u"<missing>";
    if (type) *type = value.type;
    // The length comes from the stored byte count and not from a terminator, so the NUL becomes
    // part of the string. "Zentora XL" must be stored as 22 bytes and reads as 11 characters; a
    // value written without its NUL would compare unequal.
    return std::u16string(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
}

// Appends the NUL as a real character, to match what Stored returns.
std::u16string WithNul(const std::u16string& text) { return text + u'\0'; }

std::string Utf8(const std::u16string& text) { return zx::registry::ToUtf8(text); }

// A .reg string's text: "\\" stands for one backslash.
std::string Unescaped(std::string text) {
    // Erases one backslash of each pair and searches on behind the one that stays, so that it
    // cannot form a new pair with the next. For the .reg text C:\\Other the pair is found at 2,
    // one goes, and the search resumes at 3.
    for (size_t at = text.find("\\\\"); at != std::string::npos; at = text.find("\\\\", at + 1)) text.erase(at, 1);
    return text;
}

// Registry, file area and shell records outlive a single test, so they are reset around each one.
// A test starts with an empty installation and just the package's files copied to the machine.
class CoInstaller : public testing::Test {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        zx::win32::ResetFileArea();
        // Must follow the reset of the file area, which would otherwise take the files away again;
        // the co-installer is loaded from them.
        zx::machine::CopyPackageFiles(package);
    }
    void TearDown() override {
        zx::win32::ClearShellRecords();
        zx::win32::ResetFileArea();
        zx::registry::ResetForTest();
    }

    // One install function through the entry point, as device installation
    // calls it; every one is answered with NO_ERROR in one pass.
    void Call(DI_FUNCTION function) {
        // A list with a single function, so exactly one call must be recorded. A second one would
        // be the post-processing pass, which Windows makes only when the co-installer asks for it.
        // The ASSERTs end this helper only; the calling test goes on.
        const zx::machine::InstallationRecord record = zx::machine::RunCoInstaller(package, {function});
        ASSERT_TRUE(record.loaded && record.found) << "error " << record.loadError;
        ASSERT_EQ(record.calls.size(), 1u) << "no post-processing asked for";
        EXPECT_EQ(record.calls[0].answer, DWORD(NO_ERROR)) << "function " << function;
    }

    // Supplies the header line a .reg text must begin with, so callers write only keys and values.
    // What is loaded is added to the registry already there.
    void Load(const std::string& text) {
        std::string error;
        ASSERT_EQ(zx::registry::LoadText("Windows Registry Editor Version 5.00\r\n\r\n" + text, &error), STATUS_SUCCESS)
            << error;
    }

    zx::machine::DriverPackage package = zx::machine::BuiltDriverPackage();
};

TEST_F(CoInstaller, InstallOnACleanMachineWritesBothViewsAsUtf16WithTheirNul) {
    Call(DIF_INSTALLDEVICE);
    for (const View& v : kViews) {
        // Starts at 0, which is not REG_SZ, so the type checked below must have come from the
        // stored value.
        ULONG type = 0;
        EXPECT_EQ(Stored(v.classKey, u"", &type), WithNul(u"Zentora XL")) << v.name;
        EXPECT_EQ(type, ULONG(REG_SZ)) << v.name;
        const std::u16string server = std::u16string(v.classKey) + u"\\InprocServer32";
        EXPECT_EQ(Stored(server, u""), WithNul(v.serverPath)) << v.name;
        EXPECT_EQ(Stored(server, u"ThreadingModel"), WithNul(u"Apartment")) << v.name;
        EXPECT_EQ(Stored(v.entryKey, u"CLSID"), WithNul(u"{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}")) << v.name;
        EXPECT_EQ(Stored(v.entryKey, u"Description"), WithNul(u"Zentora XL")) << v.name;
    }
}

// A class key left by an earlier registration: replaced with everything in
// it when its InprocServer32 names this very file in any letter case, left
// as it is when it names another file. The driver list entry is rewritten
// from scratch either way.
TEST_F(CoInstaller, AnExistingClassKeyIsReplacedOnlyWhenItNamesTheSameFile) {
    // The registered path is kept in its escaped .reg form, since it is pasted into the text to
    // load. The last case shows that the path itself is compared: SysWOW64 is where a 32-bit
    // process really ends up, but it is not the path the co-installer writes, so that key counts
    // as another file's.
    struct Case {
        const View& view;
        const char* registered;  // as a .reg string
        bool replaced;
    } cases[] = {
        {kViews[0], "c:\\\\windows\\\\SYSTEM32\\\\KXAS7394.DLL", true},
        {kViews[1], "C:\\\\WINDOWS\\\\System32\\\\kxaw7394.dll", true},
        {kViews[0], "C:\\\\Program Files\\\\Other\\\\other.dll", false},
        {kViews[1], "C:\\\\Windows\\\\SysWOW64\\\\Kxaw7394.dll", false},
    };
    for (const Case& c : cases) {
        zx::registry::ResetForTest();
        // The first 17 characters are "\Registry\Machine", which a .reg file spells
        // HKEY_LOCAL_MACHINE. This string is a complete key line; the entry key after it is left
        // without its closing bracket, so that a subkey can be appended.
        const std::string classKey = "[HKEY_LOCAL_MACHINE" + Utf8(c.view.classKey).substr(17) + "]\r\n";
        const std::string entryKey = "[HKEY_LOCAL_MACHINE" + Utf8(c.view.entryKey).substr(17);
        // Builds a class key with a changed name, an extra value, an InprocServer32 and an extra
        // subkey, then a driver list entry with a stale value, an old CLSID and an old subkey.
        // Cutting 3 characters from classKey removes the bracket and the line end, which reopens
        // the path for a subkey.
        Load(classKey + "@=\"Other\"\r\n\"Extra\"=\"x\"\r\n" + classKey.substr(0, classKey.size() - 3) +
             "\\InprocServer32]\r\n@=\"" + c.registered + "\"\r\n" + classKey.substr(0, classKey.size() - 3) +
             "\\Extra]\r\n" + entryKey + "]\r\n\"Stale\"=\"1\"\r\n\"CLSID\"=\"{old}\"\r\n" + entryKey + "\\Old]\r\n");
        Call(DIF_INSTALLDEVICE);
        const std::string what = std::string(c.view.name) + " " + c.registered;
        const std::u16string server = std::u16string(c.view.classKey) + u"\\InprocServer32";
        // A replaced key must have lost both the value and the subkey named Extra, which shows
        // that it was deleted as a whole and not merely written over.
        if (c.replaced) {
            EXPECT_EQ(Stored(c.view.classKey, u""), WithNul(u"Zentora XL")) << what;
            EXPECT_EQ(Stored(c.view.classKey, u"Extra"), u"<missing>") << what;
            EXPECT_FALSE(KeyExists(std::u16string(c.view.classKey) + u"\\Extra")) << what;
            EXPECT_EQ(Stored(server, u""), WithNul(c.view.serverPath)) << what;
            EXPECT_EQ(Stored(server, u"ThreadingModel"), WithNul(u"Apartment")) << what;
        } else {
            EXPECT_EQ(Stored(c.view.classKey, u""), WithNul(u"Other")) << what;
            EXPECT_EQ(Stored(c.view.classKey, u"Extra"), WithNul(u"x")) << what;
            EXPECT_TRUE(KeyExists(std::u16string(c.view.classKey) + u"\\Extra")) << what;
            // The registry holds the path with single backslashes, so the .reg form is unescaped
            // before the comparison.
            EXPECT_EQ(Stored(server, u""), WithNul(zx::registry::FromUtf8(Unescaped(c.registered)))) << what;
            // The loaded text had no ThreadingModel, so its absence proves that nothing was added
            // to the other file's key.
            EXPECT_EQ(Stored(server, u"ThreadingModel"), u"<missing>") << what;
        }
        // These checks stand outside the branch because the driver list entry is rebuilt in both
        // cases: the value, the subkey and the old CLSID must all be gone.
        EXPECT_EQ(Stored(c.view.entryKey, u"Stale"), u"<missing>") << what;
        EXPECT_FALSE(KeyExists(std::u16string(c.view.entryKey) + u"\\Old")) << what;
        EXPECT_EQ(Stored(c.view.entryKey, u"CLSID"), WithNul(u"{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}")) << what;
        EXPECT_EQ(Stored(c.view.entryKey, u"Description"), WithNul(u"Zentora XL")) << what;
    }
}

TEST_F(CoInstaller, InstallingTwiceLeavesWhatInstallingOnceLeaves) {
    Call(DIF_INSTALLDEVICE);
    // The whole registry as text, so a second installation that wrote something anywhere else
    // would show as well.
    const std::u16string once = zx::registry::SaveText();
    Call(DIF_INSTALLDEVICE);
    EXPECT_EQ(zx::registry::SaveText(), once);
}

// Removal: the control-panel file of earlier installations first (deleted
// now, or at the next restart when a program holds it), then both views'
// class keys, whatever file they name, and driver list entries.
TEST_F(CoInstaller, RemoveDeletesTheControlPanelFileAndBothViewsEntries) {
    enum class Cpl { Present, ReadOnly, InUse, Absent, Directory };
    // The three flags follow the file through time: gone right after removal, put down for
    // deletion at restart, gone after the restart. A file in use is the one case that goes false,
    // true, true. A directory of that name is neither deleted nor scheduled, and an absent file
    // counts as gone from the start.
    struct Case {
        const char* what;
        Cpl cpl;
        bool goneNow;
        bool scheduled;
        bool goneAfterRestart;
    } cases[] = {
        {"present", Cpl::Present, true, false, true},
        {"read-only", Cpl::ReadOnly, true, false, true},
        {"in use", Cpl::InUse, false, true, true},
        {"absent", Cpl::Absent, true, false, true},
        {"a directory", Cpl::Directory, false, false, false},
    };
    for (const Case& c : cases) {
        // Each case starts afresh; the package's files must be copied again because the reset
        // takes them along.
        zx::registry::ResetForTest();
        zx::win32::ResetFileArea();
        zx::machine::CopyPackageFiles(package);
        if (c.cpl == Cpl::Directory) {
            ASSERT_TRUE(zx::win32::CreateMachineDirectory(kControlPanelFile));
        } else if (c.cpl != Cpl::Absent) {
            ASSERT_TRUE(zx::win32::CreateMachineFile(kControlPanelFile, 1024));
            zx::win32::SetMachineFileInUse(kControlPanelFile, c.cpl == Cpl::InUse);
        }
        // The attribute is set through the Win32 call, so a process has to be entered for it, here
        // as administrator. The block ends both the scope and the process before the co-installer
        // runs.
        if (c.cpl == Cpl::ReadOnly) {
            zx::win32::Process process(false, zx::se::Account::Administrator);
            auto scope = process.Enter();
            ASSERT_TRUE(SetFileAttributesW(L"C:\\Windows\\system32\\Kxcp7394.cpl", FILE_ATTRIBUTE_READONLY));
        }
        // Installs first, so that there is something to remove in both views.
        Call(DIF_INSTALLDEVICE);
        // A class key of another file goes too.
        Load(
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}\\InprocServer32]"
            "\r\n@=\"C:\\\\Other\\\\other.dll\"\r\n");
        Call(DIF_REMOVE);
        for (const View& v : kViews) {
            EXPECT_FALSE(KeyExists(v.classKey)) << c.what << ", " << v.name;
            EXPECT_FALSE(KeyExists(v.entryKey)) << c.what << ", " << v.name;
            // Cuts the 11 characters of "\Zentora XL" off the entry's path, which leaves the ASIO
            // key that drivers of other makers share.
            EXPECT_TRUE(KeyExists(std::u16string(v.entryKey).substr(0, std::u16string(v.entryKey).size() - 11)))
                << "the driver list itself stays";
        }
        // A directory and a file are asked for by different functions, so the case decides which
        // of them applies.
        const bool exists = c.cpl == Cpl::Directory ? zx::win32::MachineDirectoryExists(kControlPanelFile)
                                                    : zx::win32::MachineFileExists(kControlPanelFile);
        EXPECT_EQ(exists, !c.goneNow) << c.what;
        // Compared as a whole list: apart from the file in use nothing may be scheduled, and that
        // file only once.
        const std::vector<std::string> pending = zx::win32::PendingDeletions();
        EXPECT_EQ(pending, c.scheduled ? std::vector<std::string>{kControlPanelFile} : std::vector<std::string>{})
            << c.what;
        // The restart carries out the pending deletions. The file in use is still there before it
        // and gone after it; the directory survives, as nothing was scheduled for it.
        zx::win32::RestartMachine();
        const bool existsAfter = c.cpl == Cpl::Directory ? zx::win32::MachineDirectoryExists(kControlPanelFile)
                                                         : zx::win32::MachineFileExists(kControlPanelFile);
        EXPECT_EQ(existsAfter, !c.goneAfterRestart) << c.what;
    }
}

// Only the install and remove functions do anything; every other one is
// answered NO_ERROR and leaves registry and files alone, on a clean machine
// and on an installed one.
TEST_F(CoInstaller, OtherInstallFunctionsChangeNothing) {
    // The last two entries are bare numbers, so that values without a name in this list are
    // covered as well.
    const DI_FUNCTION others[] = {DIF_SELECTDEVICE,
                                  DIF_ALLOW_INSTALL,
                                  DIF_INSTALLDEVICEFILES,
                                  DIF_INSTALLINTERFACES,
                                  DIF_NEWDEVICEWIZARD_FINISHINSTALL,
                                  DIF_PROPERTYCHANGE,
                                  DIF_UNREMOVE,
                                  DIF_DESTROYPRIVATEDATA,
                                  0,
                                  0x7FFF};
    // The file is there so that a removal run by mistake would show: it would delete the file or
    // schedule its deletion.
    ASSERT_TRUE(zx::win32::CreateMachineFile(kControlPanelFile));
    // The clean machine must come first, because the second round installs on top of it. The
    // snapshot is taken after that installation, so only the other functions are measured against
    // it.
    for (bool installed : {false, true}) {
        if (installed) Call(DIF_INSTALLDEVICE);
        const std::u16string before = zx::registry::SaveText();
        for (DI_FUNCTION function : others) {
            Call(function);
            EXPECT_EQ(zx::registry::SaveText(), before) << "function " << function << (installed ? ", installed" : "");
        }
        // Checked in both rounds, which shows that installing leaves the control-panel file alone
        // too; only removal deletes it.
        EXPECT_TRUE(zx::win32::MachineFileExists(kControlPanelFile));
        EXPECT_TRUE(zx::win32::PendingDeletions().empty());
    }
}

TEST_F(CoInstaller, RemovingWhatWasNeverInstalledChangesNothing) {
    const std::u16string before = zx::registry::SaveText();
    // Call also demands NO_ERROR, so missing keys and a missing file are no failure for the
    // removal. The unchanged registry shows that it creates nothing on its way either.
    Call(DIF_REMOVE);
    EXPECT_EQ(zx::registry::SaveText(), before);
    EXPECT_TRUE(zx::win32::PendingDeletions().empty());
}

// The machine's device installation, then the reference ASIO host of each
// width: it finds the driver in its view's ASIO driver list and creates it
// through COM (the 32-bit process loading the 32-bit build from the path the
// co-installer wrote, through file redirection); after removal it finds none.
TEST_F(CoInstaller, AfterInstallationHostsOfBothWidthsFindAndCreateTheDriverAndAfterRemovalNone) {
    // Three functions reach the co-installer during an installation, and all of them must be
    // answered in one pass; only the middle one, DIF_INSTALLDEVICE, makes it write.
    const zx::machine::InstallationRecord installed = zx::machine::InstallDevice(package);
    ASSERT_EQ(installed.calls.size(), 3u);
    for (const auto& call : installed.calls) {
        EXPECT_FALSE(call.postProcessing);
        EXPECT_EQ(call.answer, DWORD(NO_ERROR));
    }
    EXPECT_EQ(installed.calls[1].function, DI_FUNCTION(DIF_INSTALLDEVICE));
    for (bool wow64 : {false, true}) {
        // A process of its own for each width, since the width decides which registry view and
        // which system directory the host sees.
        zx::win32::Process process(wow64);
        auto scope = process.Enter();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        const auto list = zx::machine::ReadAsioDriverList();
        ASSERT_EQ(list.size(), 1u) << (wow64 ? "32-bit" : "64-bit");
        EXPECT_EQ(list[0].name, "Zentora XL");
        {
            // The inner block destroys the host before COM is shut down. CoFreeUnusedLibraries can
            // then unload the driver's library, which it may do only when no object of it is left.
            zx::machine::AsioHost host;
            ASSERT_EQ(host.Open(list[0]), S_OK) << (wow64 ? "32-bit" : "64-bit");
            char name[32] = {};
            host.Driver()->getDriverName(name);
            EXPECT_STREQ(name, "Zentora XL");
            host.Close();
        }
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    const zx::machine::InstallationRecord removed = zx::machine::RemoveDevice(package);
    ASSERT_EQ(removed.calls.size(), 1u);
    // COM is not initialized this time: reading the list takes only the registry, and no driver is
    // created. Both widths must find it empty, so one removal has cleared both views.
    for (bool wow64 : {false, true}) {
        zx::win32::Process process(wow64);
        auto scope = process.Enter();
        EXPECT_TRUE(zx::machine::ReadAsioDriverList().empty()) << (wow64 ? "32-bit" : "64-bit");
    }
}

}  // namespace
}  // namespace zx::test
