/*
 * Runs modal dialogs on the Win32 dialog manager and copies values between controls and members.
 * DoModal puts the object on a per-thread chain and hands its pointer to AfxDialogProc, which
 * attaches it to the window at WM_INITDIALOG. Later messages find the object through the window
 * handle and go to its message maps. A handler ends the dialog with EndDialog; DoModal then takes
 * it off the chain and detaches it.
 */
#include <afxwin.h>

void AfxPruneTemporaryWindows();

namespace {

// The innermost modal dialog running on this thread; each links to the one
// it runs inside.
thread_local CDialog* t_innermostModal = nullptr;

}  // namespace

HWND AfxGetModalOwner() {
    // A dialog is on the chain before WM_INITDIALOG attaches its window, so one still without a
    // handle is passed over in favour of the next outer one.
    for (CDialog* dialog = t_innermostModal; dialog; dialog = dialog->outerModal_)
        if (dialog->m_hWnd) return dialog->m_hWnd;
    return nullptr;
}

// ---------------------------------------------------------------------------

HWND CDataExchange::PrepareCtrl(int id) {
    HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    if (!control) Fail();
    return control;
}

void DDX_Check(CDataExchange* pDX, int id, int& value) {
    HWND control = pDX->PrepareCtrl(id);
    if (!control) return;
    if (pDX->m_bSaveAndValidate) {
        value = static_cast<int>(::SendMessageW(control, BM_GETCHECK, 0, 0));
    } else {
        const int state = value >= 0 && value <= 2 ? value : 0;
        ::SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(state), 0);
    }
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (control.m_hWnd) return;
    HWND window = pDX->PrepareCtrl(id);
    if (window) control.Attach(window);
}

// ---------------------------------------------------------------------------

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : AfxGetModalOwner();
    outerModal_ = t_innermostModal;
    t_innermostModal = this;
    const INT_PTR result = ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDTemplate), owner,
                                             AfxDialogProc, reinterpret_cast<LPARAM>(this));
    t_innermostModal = outerModal_;
    outerModal_ = nullptr;
    // The window is gone: so is what was bound to it.
    if (m_hWnd) Detach();
    AfxPruneTemporaryWindows();
    return result;
}

// ::EndDialog only marks the dialog as ending; the window is destroyed after the handler has
// returned to the dialog manager.
void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

// WM_NEXTDLGCTL, unlike a bare SetFocus, also keeps the default push button's border right; TRUE
// says that wParam is a window handle.
void CDialog::GotoDlgCtrl(CWnd* control) {
    if (control) SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control->m_hWnd), TRUE);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// The entries hold pointers to virtual members, so a derived class that overrides OnOK or OnCancel
// is reached without a map entry of its own.
const AFX_MSGMAP* CDialog::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {
        {WM_COMMAND, 0, IDOK, IDOK, AfxSig_vv, {.pfn = static_cast<AFX_PMSG>(&CDialog::OnOK)}},
        {WM_COMMAND, 0, IDCANCEL, IDCANCEL, AfxSig_vv, {.pfn = static_cast<AFX_PMSG>(&CDialog::OnCancel)}},
        {0, 0, 0, 0, AfxSig_end, {.pfn = nullptr}}};
    static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CDialog::GetMessageMap() const { return GetThisMessageMap(); }

INT_PTR CALLBACK AfxDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<CDialog*>(lParam);
        // Attached first because OnInitDialog exchanges data through m_hWnd.
        dialog->Attach(window);
        return dialog->OnInitDialog();
    }
    // Only dialog objects attach to windows of this procedure; messages
    // before WM_INITDIALOG (WM_SETFONT) get the dialog manager's handling.
    CWnd* object = CWnd::FromHandlePermanent(window);
    if (!object) return FALSE;
    INT_PTR result = FALSE;
    object->OnWndMsg(message, wParam, lParam, &result);
    return result;
}
