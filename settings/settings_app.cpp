#include "settings_app.h"

#include "command_args.h"
#include "product_texts.h"
#include "settings_dialog.h"
#include "single_instance.h"

namespace {

// The only command line the program runs for: "DrvConfig" and one more
// non-empty argument (the ASIO driver passes 0; its meaning is not read).
const wchar_t kConfigArgument[] = L"DrvConfig";
const int kArgumentsToRun = 2;
const DWORD kAllCommonControlClasses = 0xFF;

}  // namespace

CDrvPropApp theApp;

CDrvPropApp::CDrvPropApp() : CWinApp(nullptr) {}

CDrvPropApp::~CDrvPropApp() = default;

BEGIN_MESSAGE_MAP(CDrvPropApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

BOOL CDrvPropApp::InitInstance() {
    INITCOMMONCONTROLSEX classes = {sizeof classes, kAllCommonControlClasses};
    ::InitCommonControlsEx(&classes);

    CCmdArg arguments;
    ParseCommandLine(arguments);
    if (arguments.CountLeadingArgs() != kArgumentsToRun || arguments.GetArg(0) != kConfigArgument) return FALSE;

    const CString mutexName = BuildInstanceMutexName();
    HANDLE running = ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, mutexName);
    if (running) {
        ::CloseHandle(running);
        const CString title = LoadProgramTitle();
        if (!title.IsEmpty()) ::EnumWindows(ActivateRunningInstance, reinterpret_cast<LPARAM>(title.GetString()));
        return FALSE;
    }
    // Held until the process ends; without it the program runs unmarked.
    ::CreateMutexW(nullptr, FALSE, mutexName);

    CDrvPropDlg dialog;
    FillUnitPathTable(dialog.m_units);
    dialog.DoModal();
    return FALSE;
}
