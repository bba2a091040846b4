#include "product_texts.h"

#include "resource.h"

const wchar_t kModelName[] = L"Zentora XL";

namespace {

const wchar_t kProductKeyFormat[] = L"%s\\%s\\%s";
const wchar_t kPackageGuid[] = L"{93F0C5D2-1E7B-4a6d-B548-0D2E7C91A3F6}";
const wchar_t kProductIdentifier[] = L"KXID3394";
// A value must be smaller than this to count as present.
const DWORD kValueBufferBytes = 360;

}  // namespace

bool SetControlTextFromString(CWnd& dialog, int controlId, UINT stringId) {
    CWnd* control = dialog.GetDlgItem(controlId);
    CString text;
    // On failure the control keeps the text it already has, such as the one from the dialog
    // template.
    if (!control || !text.LoadString(stringId)) return false;
    control->SetWindowText(text);
    return true;
}

CString LoadProgramTitle() {
    CString title;
    if (!title.LoadString(IDS_STR_TITLE)) return CString();
    title.Replace(L"__MODEL__", kModelName);
    return title;
}

bool ReadProductKeyValue(CString& text, const wchar_t* valueName) {
    CString path;
    path.Format(kProductKeyFormat, L"CLSID", kPackageGuid, kProductIdentifier);
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only asks for the size, so an oversized value is
    // refused before anything is copied. The buffer then holds 360 / 2 = 180 characters.
    bool present =
        ::RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size < kValueBufferBytes;
    if (present) {
        WCHAR buffer[kValueBufferBytes / sizeof(WCHAR)] = {};
        DWORD read = kValueBufferBytes;
        present =
            ::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &read) == ERROR_SUCCESS;
        if (present) {
            if (read > kValueBufferBytes) read = kValueBufferBytes;
            // Registry data need not end with a zero, so the byte count bounds the scan too. An
            // odd last byte is dropped: 13 bytes give at most 6 characters.
            int length = 0;
            while (length < int(read / sizeof(WCHAR)) && buffer[length] != 0) ++length;
            text = CString(buffer, length);
        }
    }
    ::RegCloseKey(key);
    return present;
}

CString ProductReadmePath() {
    CString folder;
    // An empty folder is refused as well; otherwise the path would begin with a bare backslash.
    if (!ReadProductKeyValue(folder) || folder.IsEmpty()) return CString();
    CString relative;
    if (!relative.LoadString(IDS_README_PATH)) return CString();
    CString path;
    path.Format(L"%s\\%s", folder.GetString(), relative.GetString());
    return path;
}

namespace {

bool IsExistingFile(const CString& path) {
    if (path.IsEmpty()) return false;
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileW(path, &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    ::FindClose(search);
    // The search also finds folders, so the attribute decides whether the name counts as a file.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool ProductReadmeExists() { return IsExistingFile(ProductReadmePath()); }

void OpenProductReadme() {
    const CString path = ProductReadmePath();
    if (!IsExistingFile(path)) return;
    ::ShellExecuteW(nullptr, L"open", path, L"", L"", SW_SHOWNORMAL);
}

CString ProductVersionLine() {
    CString version;
    CString line;
    if (!ReadProductKeyValue(version, L"version") || !line.LoadString(IDS_VERSION_LINE)) return CString();
    line.Replace(L"__MODEL__", kModelName);
    line.Replace(L"__VERSION__", version);
    return line;
}

bool ProductCopyrightLine(CString& line) {
    // The string table is used only when the registry value is absent or unreadable. A value that
    // is present but empty still returns true with an empty line.
    if (ReadProductKeyValue(line, L"copyright")) return true;
    return line.LoadString(IDS_COPYRIGHT) != FALSE;
}
