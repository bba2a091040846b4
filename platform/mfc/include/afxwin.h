// The application framework subset the settings program is written in: the
// documented public classes and macros, as far as the program uses them,
// written over Win32 calls only (user32, gdi32, comctl32, kernel32, shell32),
// so that the same sources build for the simulated machine and for Windows.
//
// Window plumbing. A CDialog runs through DialogBoxParamW with the subset's
// dialog procedure: WM_INITDIALOG attaches the object to its window, and
// every later message goes through the message maps of the object's class
// and its bases (most derived first). A handler that asks for the default
// handling (CWnd::Default, which the base classes' handlers call) makes the
// procedure answer FALSE, so the dialog manager's own handling follows the
// handler. Messages no map names get the dialog manager's handling too.
// Controls keep their own window procedures: a CWnd bound to a control
// (DDX_Control) is attached to its handle, and its members send messages.
//
// Command routing. WM_COMMAND goes to the dialog's map, then to the
// application's map (ON_COMMAND entries of CWinApp classes). F1 (WM_HELP)
// becomes the command ID_HELP.
//
// Handles and objects. CWnd::FromHandle gives the object attached to a
// window, or a temporary object that the subset keeps per thread and frees
// once its window has gone (after each modal dialog); callers do not keep
// the pointer.
//
// Owners. A dialog or message box without a parent gets the thread's
// innermost running modal dialog as its owner, so a nested dialog disables
// the one it was started from.
#pragma once

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include "afxstr.h"

#define afx_msg

#define ID_HELP 0xE146            // 57670: the help command
#define AFX_IDS_APP_TITLE 0xE000  // 57344: the application title string
#define AFX_IDW_PANE_FIRST 0xE900

class CCmdTarget;
class CWnd;
class CScrollBar;
class CDataExchange;

// ---------------------------------------------------------------------------
// Message maps

typedef void (CCmdTarget::*AFX_PMSG)();

// How the handler of an entry is called.
enum AfxSig {
    AfxSig_end = 0,
    AfxSig_vv,    // void ()                                  commands, clicks, WM_PAINT
    AfxSig_vwl,   // void (UINT, LPARAM)                      WM_SYSCOMMAND
    AfxSig_hv,    // HCURSOR ()                               WM_QUERYDRAGICON
    AfxSig_vwwS,  // void (UINT, UINT, CScrollBar*)           WM_HSCROLL
    AfxSig_vp,    // void (UINT_PTR)                          WM_TIMER
};

// The handler, as the member of its signature (nSig says which is set).
union AFX_PMSG_ANY {
    AFX_PMSG pfn;
    void (CWnd::*pfn_vwl)(UINT, LPARAM);
    HCURSOR (CWnd::*pfn_hv)();
    void (CWnd::*pfn_vwwS)(UINT, UINT, CScrollBar*);
    void (CWnd::*pfn_vp)(UINT_PTR);
};

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // the window message
    UINT nCode;     // WM_COMMAND: the notification code
    UINT nID;       // WM_COMMAND: the first control or command id
    UINT nLastID;   // WM_COMMAND: the last id of the range
    UINT_PTR nSig;  // an AfxSig
    AFX_PMSG_ANY handler;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                         \
protected:                                            \
    static const AFX_MSGMAP* GetThisMessageMap();     \
    const AFX_MSGMAP* GetMessageMap() const override; \
                                                      \
private:

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
        using ThisClass [[maybe_unused]] = theClass;                                  \
        using TheBaseClass = baseClass;                                               \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                         \
    {                                                                                             \
        0, 0, 0, 0, AfxSig_end, { .pfn = nullptr }                                                \
    }                                                                                             \
    }                                                                                             \
    ;                                                                                             \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                                           \
    }

#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, 0, (UINT)(id), (UINT)(id), AfxSig_vv, {.pfn = static_cast<AFX_PMSG>(memberFxn)}},
#define ON_BN_CLICKED(id, memberFxn) \
    {WM_COMMAND, BN_CLICKED, (UINT)(id), (UINT)(id), AfxSig_vv, {.pfn = static_cast<AFX_PMSG>(memberFxn)}},
#define ON_WM_SYSCOMMAND() \
    {WM_SYSCOMMAND,        \
     0,                    \
     0,                    \
     0,                    \
     AfxSig_vwl,           \
     {.pfn_vwl = static_cast<void (CWnd::*)(UINT, LPARAM)>(&ThisClass::OnSysCommand)}},
#define ON_WM_PAINT() \
    {WM_PAINT, 0, 0, 0, AfxSig_vv, {.pfn = static_cast<AFX_PMSG>(static_cast<void (CWnd::*)()>(&ThisClass::OnPaint))}},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0, 0, AfxSig_hv, {.pfn_hv = static_cast<HCURSOR (CWnd::*)()>(&ThisClass::OnQueryDragIcon)}},
#define ON_WM_HSCROLL() \
    {WM_HSCROLL,  0,    \
     0,           0,    \
     AfxSig_vwwS, {.pfn_vwwS = static_cast<void (CWnd::*)(UINT, UINT, CScrollBar*)>(&ThisClass::OnHScroll)}},
#define ON_WM_TIMER() \
    {WM_TIMER, 0, 0, 0, AfxSig_vp, {.pfn_vp = static_cast<void (CWnd::*)(UINT_PTR)>(&ThisClass::OnTimer)}},

// ---------------------------------------------------------------------------
// Command targets

class CCmdTarget {
public:
    CCmdTarget() = default;
    virtual ~CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // Calls the handler this object's maps give for a command (code is the
    // notification code, 0 for a command); false when none does.
    BOOL OnCmdMsg(UINT id, int code);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

// ---------------------------------------------------------------------------
// Windows

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;

    HWND m_hWnd = nullptr;
    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object attached to hWnd, else a temporary one; null for null.
    static CWnd* FromHandle(HWND hWnd);
    // The object attached to hWnd, or null.
    static CWnd* FromHandlePermanent(HWND hWnd);
    BOOL Attach(HWND hWnd);
    HWND Detach();

    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    void SetDlgItemText(int id, const wchar_t* text);

    void SetWindowText(const wchar_t* text);
    int GetWindowText(CString& text) const;
    int GetWindowTextLength() const;

    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;

    DWORD GetStyle() const;
    // Removes and adds style bits; with flags, SetWindowPos follows with
    // them (and SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE).
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);

    void GetWindowRect(LPRECT rect) const;
    void GetClientRect(LPRECT rect) const;
    void ScreenToClient(LPPOINT point) const;
    void ScreenToClient(LPRECT rect) const;
    void ClientToScreen(LPPOINT point) const;
    void ClientToScreen(LPRECT rect) const;
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);

    HICON SetIcon(HICON icon, BOOL bigIcon);
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC timerProc);
    BOOL KillTimer(UINT_PTR id);

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    // Exchanges the members with the controls: bSave TRUE reads the controls.
    BOOL UpdateData(BOOL bSave = TRUE);

    // The default handlers: each asks for the dialog manager's handling.
    afx_msg void OnSysCommand(UINT id, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnHScroll(UINT code, UINT position, CScrollBar* scrollBar);
    afx_msg void OnTimer(UINT_PTR id);

    // Dispatches one message through the maps; false when no map names it.
    // *result is what the dialog procedure answers.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result);

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    // Asks for the dialog manager's handling of the message being handled.
    void Default();

    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

private:
    bool defaultRequested_ = false;
};

class CScrollBar : public CWnd {};

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int check);
};

// ---------------------------------------------------------------------------
// Dialogs and data exchange

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}

    BOOL m_bSaveAndValidate;  // TRUE: controls to members
    CWnd* m_pDlgWnd;
    BOOL m_bFailed = FALSE;  // a control was missing

    // The control's handle; a missing control fails the exchange (null).
    HWND PrepareCtrl(int id);
    void Fail() { m_bFailed = TRUE; }
};

// A check box's state (0, 1 or 2) and an int member; out of that range
// the box is cleared.
void DDX_Check(CDataExchange* pDX, int id, int& value);
// Attaches the control object to the dialog's control, once.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

// The window of the thread's innermost running modal dialog, or null.
HWND AfxGetModalOwner();

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Runs the dialog modally: its result, or -1 when it could not be made.
    virtual INT_PTR DoModal();
    void EndDialog(int result);
    // Moves the focus to the control, as the dialog manager does.
    void GotoDlgCtrl(CWnd* control);

protected:
    // The base pushes the members into the controls and answers TRUE (the
    // dialog manager sets the focus).
    virtual BOOL OnInitDialog();
    // The base reads the controls (staying open when that fails) and ends
    // the dialog with IDOK.
    virtual void OnOK();
    // The base ends the dialog with IDCANCEL.
    virtual void OnCancel();

    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

private:
    friend HWND AfxGetModalOwner();
    friend INT_PTR CALLBACK AfxDialogProc(HWND, UINT, WPARAM, LPARAM);
    CDialog* outerModal_ = nullptr;  // the modal dialog this one runs inside
};

INT_PTR CALLBACK AfxDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---------------------------------------------------------------------------
// Painting

class CDC {
public:
    HDC m_hDC = nullptr;
    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
};

// BeginPaint on construction, EndPaint on destruction.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    PAINTSTRUCT m_ps;

private:
    HWND window_;
};

// ---------------------------------------------------------------------------
// The command line and the application

class CCommandLineInfo {
public:
    enum { FileNew, FileOpen, FilePrint, FilePrintTo, FileDDE, AppRegister, AppUnregister, FileNothing = -1 };

    CCommandLineInfo() = default;
    virtual ~CCommandLineInfo() = default;

    // One argument, called in order: the flag character (- or /) removed
    // and isFlag TRUE for a flag; isLast TRUE for the last argument. The
    // narrow form converts the text and calls the wide one.
    virtual void ParseParam(const char* param, BOOL isFlag, BOOL isLast);
    virtual void ParseParam(const wchar_t* param, BOOL isFlag, BOOL isLast);

    BOOL m_bShowSplash = TRUE;
    BOOL m_bRunEmbedded = FALSE;
    BOOL m_bRunAutomated = FALSE;
    int m_nShellCommand = FileNew;
    CString m_strFileName;
    CString m_strPrinterName;
    CString m_strDriverName;
    CString m_strPortName;

protected:
    // The flags the subset knows, compared without regard to the case of
    // A to Z: "p" print, "pt" print to (after the file name, three plain
    // arguments name printer, driver and port), "dde", "Embedding" and "Automation" (no
    // splash), "Register"/"Regserver", "Unregister"/"Unregserver". Other
    // flags are ignored.
    void ParseParamFlag(const wchar_t* param);
    // The first plain argument is the file name; after "pt" the next three
    // name printer, driver and port; any others are ignored.
    void ParseParamNotFlag(const wchar_t* param);
    // After the last argument: a file name turns "new" into "open"; no
    // splash for an embedded or automated start.
    void ParseLast(BOOL isLast);
};

// The command line split as the C runtime splits it: arguments between
// spaces or tabs; double quotes group (and "" inside quotes is a literal
// quote); 2n backslashes before a quote give n and the quote groups, 2n+1
// give n and a literal quote; other backslashes are literal. The program
// name (the first argument) ends at the first space or tab outside quotes,
// with no backslash rule. An empty pair of quotes is an empty argument.
// Stores the first `capacity` arguments and answers how many there are.
int AfxSplitCommandLine(const wchar_t* commandLine, CString* arguments, int capacity);

class CWinApp : public CCmdTarget {
public:
    // The one application object; a null name takes the title string
    // (AFX_IDS_APP_TITLE), or the program's file name without one.
    explicit CWinApp(const wchar_t* appName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    // The message loop until WM_QUIT; answers ExitInstance.
    virtual int Run();
    virtual int ExitInstance();

    // Parses GetCommandLineW's arguments after the program name into info.
    void ParseCommandLine(CCommandLineInfo& info);
    HICON LoadIcon(UINT id) const;

    // Opens the help file (m_pszHelpFilePath) with the shell when it exists.
    afx_msg void OnHelp();

    HINSTANCE m_hInstance = nullptr;
    const wchar_t* m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    const wchar_t* m_pszAppName = nullptr;
    const wchar_t* m_pszExeName = nullptr;
    const wchar_t* m_pszHelpFilePath = nullptr;
    CWnd* m_pMainWnd = nullptr;

    // The framework's entry fills the instance, command line and names.
    void InitApplication(HINSTANCE instance, const wchar_t* commandLine, int show);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

private:
    const wchar_t* givenName_;
    CString appName_;
    CString exeName_;
    CString helpPath_;
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// A message box owned by the running dialog, captioned with the app title.
int AfxMessageBox(const wchar_t* text, UINT type = MB_OK, UINT helpId = 0);
// The framework's entry: initialises the application object, runs
// InitInstance, and Run only when InitInstance answers TRUE.
int AfxWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);
