#include <afxwin.h>

namespace {

CWinApp* g_application = nullptr;

// The file name of a path: what follows its last backslash.
const wchar_t* FileNameOf(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
    return name;
}

}  // namespace

CWinApp* AfxGetApp() { return g_application; }

HINSTANCE AfxGetInstanceHandle() { return g_application ? g_application->m_hInstance : ::GetModuleHandleW(nullptr); }

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

CWinApp::CWinApp(const wchar_t* appName) : givenName_(appName) {
    g_application = this;
    m_pszAppName = appName;
}

CWinApp::~CWinApp() {
    if (g_application == this) g_application = nullptr;
}

void CWinApp::InitApplication(HINSTANCE instance, const wchar_t* commandLine, int show) {
    m_hInstance = instance;
    m_lpCmdLine = commandLine;
    m_nCmdShow = show;

    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    path[length < MAX_PATH ? length : MAX_PATH - 1] = 0;

    // The file name without its extension.
    CString exe(FileNameOf(path));
    for (int i = exe.GetLength() - 1; i >= 0; --i) {
        if (exe.GetAt(i) == L'.') {
            exe = exe.Left(i);
            break;
        }
    }
    exeName_ = exe;
    m_pszExeName = exeName_;

    if (givenName_) {
        appName_ = givenName_;
    } else if (!appName_.LoadString(AFX_IDS_APP_TITLE)) {
        appName_ = exeName_;
    }
    m_pszAppName = appName_;

    // The help file sits beside the program, with the extension .chm.
    CString help(path);
    int dot = -1;
    for (int i = help.GetLength() - 1; i >= 0 && help.GetAt(i) != L'\\'; --i) {
        if (help.GetAt(i) == L'.') {
            dot = i;
            break;
        }
    }
    helpPath_ = (dot >= 0 ? help.Left(dot) : help) + CString(L".chm");
    m_pszHelpFilePath = helpPath_;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run() {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return ExitInstance();
}

int CWinApp::ExitInstance() { return 0; }

void CWinApp::ParseCommandLine(CCommandLineInfo& info) {
    const wchar_t* commandLine = ::GetCommandLineW();
    const int count = AfxSplitCommandLine(commandLine, nullptr, 0);
    CString* arguments = new CString[count];
    AfxSplitCommandLine(commandLine, arguments, count);
    for (int i = 1; i < count; ++i) {
        const wchar_t* param = arguments[i];
        BOOL isFlag = FALSE;
        if (param[0] == L'-' || param[0] == L'/') {
            isFlag = TRUE;
            ++param;
        }
        info.ParseParam(param, isFlag, i + 1 == count);
    }
    delete[] arguments;
}

HICON CWinApp::LoadIcon(UINT id) const { return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id)); }

void CWinApp::OnHelp() {
    if (!m_pszHelpFilePath) return;
    WIN32_FIND_DATAW data;
    HANDLE search = ::FindFirstFileW(m_pszHelpFilePath, &data);
    if (search == INVALID_HANDLE_VALUE) return;
    ::FindClose(search);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
    ::ShellExecuteW(AfxGetModalOwner(), L"open", m_pszHelpFilePath, L"", L"", SW_SHOWNORMAL);
}

const AFX_MSGMAP* CWinApp::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, {.pfn = nullptr}}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CWinApp::GetMessageMap() const { return GetThisMessageMap(); }

int AfxMessageBox(const wchar_t* text, UINT type, UINT) {
    const CWinApp* application = AfxGetApp();
    return ::MessageBoxW(AfxGetModalOwner(), text, application ? application->m_pszAppName : nullptr, type);
}

int AfxWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int show) {
    CWinApp* application = AfxGetApp();
    if (!application) return -1;
    application->InitApplication(instance, commandLine, show);
    if (!application->InitInstance()) return application->ExitInstance();
    return application->Run();
}
