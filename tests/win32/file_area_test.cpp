// The file calls over the machine's file area: the directories, finding,
// attributes, deletion with its documented refusals, moves, and the moves
// and deletions pending restart with their registry record.
#include <windows.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zx/file_area.h"
#include "zx/registry.h"
#include "zx/win32.h"

namespace zx::test {
namespace {

// Checks the Win32 file calls against a simulated machine whose files outlive the processes that
// use them. The fixture empties the file area and enters a 64-bit administrator process; a test
// can then switch to another width or account through Enter while its files stay in place. Tests
// prepare state with the zx::win32 machine calls, act through the Win32 functions, and compare
// both the results and what the machine then holds. A process scope has to be released before its
// process, both on a switch and at the end.
std::string Utf8(const WCHAR* text) { return zx::registry::ToUtf8(reinterpret_cast<const char16_t*>(text)); }

class FileArea : public testing::Test {
protected:
    void SetUp() override {
        zx::win32::ResetFileArea();
        Enter(false, zx::se::Account::Administrator);
    }
    void TearDown() override {
        scope.reset();
        process.reset();
        zx::win32::ResetFileArea();
    }
    // Replaces the current process. The old scope goes first because assigning to process destroys
    // the object that scope was obtained from.
    void Enter(bool wow64, zx::se::Account account) {
        scope.reset();
        process = std::make_unique<zx::win32::Process>(wow64, account);
        scope.emplace(process->Enter());
    }

    // Declared before scope, so that even plain member destruction, which runs in reverse order,
    // ends the scope first.
    std::unique_ptr<zx::win32::Process> process;
    std::optional<zx::win32::Process::Scope> scope;
};

TEST_F(FileArea, DirectoriesAreTheSameForBothWidthsAndAnswerTheDocumentedLengths) {
    for (bool wow64 : {false, true}) {
        Enter(wow64, zx::se::Account::StandardUser);
        WCHAR buffer[MAX_PATH];
        // On success the length leaves out the NUL: "C:\Windows" has 10 characters, and
        // "\system32" adds 9 to make 19.
        ASSERT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
        EXPECT_EQ(Utf8(buffer), "C:\\Windows");
        ASSERT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
        EXPECT_EQ(Utf8(buffer), "C:\\Windows\\system32") << "a 32-bit process too: redirection is for file access";
        // Too small: the size needed, NUL included.
        EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u);
        EXPECT_EQ(GetWindowsDirectoryW(nullptr, 0), 11u);
    }
}

TEST_F(FileArea, FindFirstFileFindsExactPathsWithoutRegardToCase) {
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Windows\\system32\\Kxcp7394.cpl", 4096));
    ASSERT_TRUE(zx::win32::CreateMachineDirectory("C:\\Program Files\\Zentora\\Docs"));
    // The rows that succeed vary case, slashes, a "." part and a trailing backslash. The failing
    // rows separate a missing last name, ERROR_FILE_NOT_FOUND, from a missing folder on the way,
    // ERROR_PATH_NOT_FOUND; a relative path and an empty one have their own rows.
    struct Case {
        const WCHAR* path;
        DWORD error;  // 0: found
        DWORD attributes;
        const char* name;
    } cases[] = {
        {L"C:\\WINDOWS\\SYSTEM32\\kxcp7394.CPL", 0, FILE_ATTRIBUTE_ARCHIVE, "Kxcp7394.cpl"},
        {L"c:/windows/system32/./Kxcp7394.cpl", 0, FILE_ATTRIBUTE_ARCHIVE, "Kxcp7394.cpl"},
        {L"C:\\Program Files\\Zentora\\Docs\\", 0, FILE_ATTRIBUTE_DIRECTORY, "Docs"},
        {L"C:\\Windows\\system32\\Kxcp7394.dll", ERROR_FILE_NOT_FOUND, 0, nullptr},
        {L"C:\\Windows\\NoSuchFolder\\Kxcp7394.cpl", ERROR_PATH_NOT_FOUND, 0, nullptr},
        {L"system32\\Kxcp7394.cpl", ERROR_INVALID_NAME, 0, nullptr},
        {L"", ERROR_PATH_NOT_FOUND, 0, nullptr},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAW data{};
        // Cleared so that an error left by the previous row cannot pass for this one's.
        SetLastError(0);
        HANDLE find = FindFirstFileW(c.path, &data);
        if (c.error) {
            EXPECT_EQ(find, INVALID_HANDLE_VALUE) << Utf8(c.path);
            EXPECT_EQ(GetLastError(), c.error) << Utf8(c.path);
            // A failed search has no handle to close and no data to compare.
            continue;
        }
        ASSERT_NE(find, INVALID_HANDLE_VALUE) << Utf8(c.path) << ": " << GetLastError();
        EXPECT_EQ(data.dwFileAttributes, c.attributes) << Utf8(c.path);
        EXPECT_EQ(Utf8(data.cFileName), c.name) << "the name in the case it was created in";
        // 4096 is the size given when the file was created; a folder reports 0.
        EXPECT_EQ(data.nFileSizeLow, c.attributes == FILE_ATTRIBUTE_DIRECTORY ? 0u : 4096u);
        EXPECT_TRUE(FindClose(find));
    }
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FileArea, WildcardsListTheFolderInNameOrder) {
    // Created out of order, with one other extension and one folder, so that the listing shows
    // sorting as well as filtering.
    for (const char* name : {"b.txt", "A.txt", "c.dat", "sub"}) {
        const std::string path = std::string("C:\\Data\\") + name;
        ASSERT_TRUE(name == std::string("sub") ? zx::win32::CreateMachineDirectory(path)
                                               : zx::win32::CreateMachineFile(path));
    }
    // Matches the pattern by name but lies one level down, so finding it would mean the search had
    // descended into subfolders.
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Data\\sub\\deeper.txt"));
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(L"C:\\Data\\*.TXT", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::string names = Utf8(data.cFileName);
    while (FindNextFileW(find, &data)) names += " " + Utf8(data.cFileName);
    // Running out of matches ends the loop with this error. A pattern that matches nothing fails
    // earlier, in FindFirstFileW, with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_EQ(names, "A.txt b.txt");
    EXPECT_TRUE(FindClose(find));
    EXPECT_EQ(FindFirstFileW(L"C:\\Data\\*.ini", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// A 32-bit process that names System32 reaches SysWOW64; the 64-bit process
// sees each folder as it is.
TEST_F(FileArea, A32BitProcessReachesSysWow64ThroughSystem32) {
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Windows\\SysWOW64\\only32.dll"));
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Windows\\system32\\only64.dll"));
    for (bool wow64 : {false, true}) {
        Enter(wow64, zx::se::Account::Administrator);
        // Each file exists in one of the two folders, so the same System32 path must find
        // only64.dll in the 64-bit pass and only32.dll in the 32-bit pass.
        EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\System32\\only32.dll") != INVALID_FILE_ATTRIBUTES, wow64);
        EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\System32\\only64.dll") != INVALID_FILE_ATTRIBUTES, !wow64);
        EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\SysWOW64\\only32.dll"), INVALID_FILE_ATTRIBUTES);
    }
    // The loop ended with the 32-bit process entered, so this System32 path deletes the copy in
    // SysWOW64. Reversing the loop's order would make the call fail.
    EXPECT_TRUE(DeleteFileW(L"C:\\Windows\\system32\\only32.dll"));
    EXPECT_FALSE(zx::win32::MachineFileExists("C:\\Windows\\SysWOW64\\only32.dll"));
    EXPECT_TRUE(zx::win32::MachineFileExists("C:\\Windows\\system32\\only64.dll"));
}

TEST_F(FileArea, DeleteFileRefusesWhatWindowsRefuses) {
    ASSERT_TRUE(zx::win32::CreateMachineDirectory("C:\\Windows\\system32\\Folder.cpl"));
    struct Case {
        const char* what;
        bool inUse;
        bool readOnly;
        DWORD error;  // 0: deleted
    } cases[] = {
        {"a file", false, false, 0},
        {"a file in use", true, false, ERROR_SHARING_VIOLATION},
        {"a read-only file", false, true, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Windows\\system32\\Kxcp7394.cpl"));
        ASSERT_TRUE(zx::win32::SetMachineFileInUse("C:\\Windows\\system32\\Kxcp7394.cpl", c.inUse));
        ASSERT_TRUE(SetFileAttributesW(L"C:\\Windows\\system32\\Kxcp7394.cpl",
                                       c.readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
        // The row that succeeds expects error 0, which holds only if the value is cleared first
        // and a successful delete leaves it alone.
        SetLastError(0);
        EXPECT_EQ(DeleteFileW(L"c:\\windows\\system32\\KXCP7394.cpl"), c.error == 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(zx::win32::MachineFileExists("C:\\Windows\\system32\\Kxcp7394.cpl"), c.error != 0) << c.what;
        // Undoes whatever made the delete fail, then removes the file, so that each row starts
        // with a new one. The results go unchecked because after the first row the file is already
        // gone.
        zx::win32::SetMachineFileInUse("C:\\Windows\\system32\\Kxcp7394.cpl", false);
        SetFileAttributesW(L"C:\\Windows\\system32\\Kxcp7394.cpl", FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(L"C:\\Windows\\system32\\Kxcp7394.cpl");
    }
    struct Refusal {
        const WCHAR* path;
        DWORD error;
    } refusals[] = {
        {L"C:\\Windows\\system32\\Folder.cpl", ERROR_ACCESS_DENIED},
        {L"C:\\Windows\\system32\\Missing.cpl", ERROR_FILE_NOT_FOUND},
        {L"C:\\Missing\\Kxcp7394.cpl", ERROR_PATH_NOT_FOUND},
    };
    for (const Refusal& r : refusals) {
        EXPECT_FALSE(DeleteFileW(r.path)) << Utf8(r.path);
        EXPECT_EQ(GetLastError(), r.error) << Utf8(r.path);
    }
    // The refused delete must leave the folder in place.
    EXPECT_TRUE(zx::win32::MachineDirectoryExists("C:\\Windows\\system32\\Folder.cpl"));
}

TEST_F(FileArea, AttributesAreSetAndReportedAsDocumented) {
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Data\\f.txt"));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Data\\f.txt"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Data\\f.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // Setting attributes replaces the whole set: the archive bit a new file starts with is gone.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Data\\f.txt"), DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Data\\f.txt", FILE_ATTRIBUTE_NORMAL));
    // NORMAL stands for no other attribute, so it is reported alone once the read-only and hidden
    // bits are cleared.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Data\\f.txt"), DWORD(FILE_ATTRIBUTE_NORMAL));
    // A folder stays a folder.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Data", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Data"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(SetFileAttributesW(L"C:\\Data\\g.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileArea, MoveRenamesAndReplacesOnlyWhenAsked) {
    // The size 7 marks this file, so that the later search can tell which of the two ended up as
    // taken.txt.
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Data\\old.txt", 7));
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Data\\taken.txt"));
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Data\\sub\\inside.txt"));
    // Both refused moves must leave old.txt where it is, since the replacing move below still
    // needs it.
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\old.txt", L"C:\\Data\\taken.txt", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\old.txt", L"C:\\Nowhere\\x.txt", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    ASSERT_TRUE(MoveFileExW(L"C:\\Data\\old.txt", L"C:\\Data\\taken.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(zx::win32::MachineFileExists("C:\\Data\\old.txt"));
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(L"C:\\Data\\taken.txt", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 7u) << "the moved file replaced the other";
    FindClose(find);
    // A folder moves with what it holds.
    ASSERT_TRUE(MoveFileExW(L"C:\\Data\\sub", L"C:\\Data\\moved", 0));
    EXPECT_TRUE(zx::win32::MachineFileExists("C:\\Data\\moved\\inside.txt"));
    // Being in use blocks an immediate move just as it blocks a delete. The restart test schedules
    // a file in this state instead.
    ASSERT_TRUE(zx::win32::SetMachineFileInUse("C:\\Data\\moved\\inside.txt"));
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\moved\\inside.txt", L"C:\\Data\\out.txt", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
}

// The list pending restart is the session manager's registry value, as
// Windows keeps it; only an administrator's or the system's process may add
// to it, and the restart applies it in order and removes it.
TEST_F(FileArea, RestartAppliesWhatWasScheduledAndOnlyAdministratorsMaySchedule) {
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Windows\\system32\\Kxcp7394.cpl"));
    ASSERT_TRUE(zx::win32::SetMachineFileInUse("C:\\Windows\\system32\\Kxcp7394.cpl"));
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Data\\new.txt"));
    ASSERT_TRUE(zx::win32::CreateMachineFile("C:\\Data\\current.txt"));

    Enter(false, zx::se::Account::StandardUser);
    EXPECT_FALSE(MoveFileExW(L"C:\\Windows\\system32\\Kxcp7394.cpl", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // A refused request must leave nothing behind in the list.
    EXPECT_TRUE(zx::win32::PendingDeletions().empty());

    Enter(false, zx::se::Account::Administrator);
    ASSERT_TRUE(MoveFileExW(L"C:\\Windows\\system32\\Kxcp7394.cpl", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(L"C:\\Data\\new.txt", L"C:\\Data\\current.txt",
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    // A delayed operation cannot be combined with MOVEFILE_COPY_ALLOWED. The refused call must add
    // no entry either, which the exact comparison of the registry value below confirms.
    EXPECT_FALSE(MoveFileExW(L"C:\\Data\\new.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // PendingDeletions reports entries without a target, so the scheduled replacement of
    // current.txt is not in it.
    const std::vector<std::string> expected = {"C:\\Windows\\system32\\Kxcp7394.cpl"};
    EXPECT_EQ(zx::win32::PendingDeletions(), expected);
    zx::registry::Key key;
    ASSERT_EQ(zx::registry::OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                                    zx::registry::View::Native64, &key),
              STATUS_SUCCESS);
    zx::registry::Value value;
    ASSERT_EQ(zx::registry::QueryValue(key, u"PendingFileRenameOperations", &value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, ULONG(REG_MULTI_SZ));
    // The data is counted in bytes, two for each UTF-16 unit. Passing the length keeps the NULs
    // inside the text, where a plain pointer would stop at the first one.
    const std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
    // Pairs of texts, each with its NUL, and one more NUL at the end.
    std::u16string pairs;
    // Each pair is a source and a target. An empty target means delete, and "!" before the target
    // comes from MOVEFILE_REPLACE_EXISTING. The last empty part adds the closing NUL.
    for (const char16_t* part : {u"\\??\\C:\\Windows\\system32\\Kxcp7394.cpl", u"", u"\\??\\C:\\Data\\new.txt",
                                 u"!\\??\\C:\\Data\\current.txt", u""})
        pairs += std::u16string(part) + u'\0';
    EXPECT_EQ(text, pairs);
    // Nothing changes before the restart.
    EXPECT_TRUE(zx::win32::MachineFileExists("C:\\Windows\\system32\\Kxcp7394.cpl"));
    EXPECT_TRUE(zx::win32::MachineFileExists("C:\\Data\\new.txt"));

    // The machine restarts with no process left on it, and again the scope goes before its
    // process. The checks that follow use machine and registry calls, which need no entered
    // process.
    scope.reset();
    process.reset();
    zx::win32::RestartMachine();
    // The file was still marked in use when the restart came, and the scheduled deletion must
    // succeed all the same.
    EXPECT_FALSE(zx::win32::MachineFileExists("C:\\Windows\\system32\\Kxcp7394.cpl"));
    // With new.txt gone and current.txt present, the scheduled move has been carried out.
    EXPECT_FALSE(zx::win32::MachineFileExists("C:\\Data\\new.txt"));
    EXPECT_TRUE(zx::win32::MachineFileExists("C:\\Data\\current.txt"));
    EXPECT_TRUE(zx::win32::PendingDeletions().empty());
    // The key opened before the restart still answers; the value itself has been removed, not just
    // emptied.
    EXPECT_EQ(zx::registry::QueryValue(key, u"PendingFileRenameOperations", &value), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace zx::test
