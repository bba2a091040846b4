/*
 * Shows a notice built from the string table, with a README button that works only when the
 * document is found. The README methods forward to the shared product-text functions, so this
 * dialog and the settings dialog open the same document.
 */
#include "no_device_dialog.h"

#include "dialog_texts.h"
#include "product_texts.h"
#include "resource.h"

CDrvPropNoDevDlg::CDrvPropNoDevDlg(CWnd* parent)
    : CDialog(IDD_NODEV_DIALOG, parent), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)) {}

CDrvPropNoDevDlg::~CDrvPropNoDevDlg() = default;

BEGIN_MESSAGE_MAP(CDrvPropNoDevDlg, CDialog)
ON_BN_CLICKED(IDC_README, &CDrvPropNoDevDlg::OnShowReadme)
END_MESSAGE_MAP()

CString CDrvPropNoDevDlg::GetReadmePath() const { return ProductReadmePath(); }

bool CDrvPropNoDevDlg::ReadmeExists() const { return ProductReadmeExists(); }

void CDrvPropNoDevDlg::OnShowReadme() { OpenProductReadme(); }

BOOL CDrvPropNoDevDlg::OnInitDialog() {
    // The base call comes first, before the window is restyled and its controls are filled.
    CDialog::OnInitDialog();
    ModifyStyle(WS_SYSMENU, 0);
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    SetWindowText(LoadProgramTitle());

    for (const ControlText& pair : kNoDeviceDialogTexts) {
        SetControlTextFromString(*this, pair.controlId, UINT(pair.stringId));
        // The file is looked up once, as the dialog opens; OpenProductReadme checks again on a
        // click.
        if (pair.controlId == IDC_README)
            if (CWnd* readme = GetDlgItem(IDC_README)) readme->EnableWindow(ReadmeExists());
    }
    return TRUE;
}
