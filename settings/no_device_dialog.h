// The small dialog that asks the user to connect the device; the settings
// dialog runs it whenever no unit can be reached, then ends. It has no close
// box: OK (or Escape) ends it.
#pragma once

#include <afxwin.h>

class CDrvPropNoDevDlg : public CDialog {
public:
    explicit CDrvPropNoDevDlg(CWnd* parent = nullptr);
    ~CDrvPropNoDevDlg() override;

    CString GetReadmePath() const;
    bool ReadmeExists() const;

protected:
    BOOL OnInitDialog() override;
    afx_msg void OnShowReadme();

    DECLARE_MESSAGE_MAP()

    HICON m_hIcon;
};
