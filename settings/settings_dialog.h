// The settings dialog, the program's only window: the buffer-size level on
// a slider, the smaller ASIO buffer mode and the MIDI input light-load mode,
// applied to every unit; the ASIO buffer size and the balance of real time
// and stability shown live (a 330 ms refresh timer). When no unit can be
// reached it gives way to the no-device dialog and ends with IDCANCEL.
// Everything runs on the dialog thread, the device requests included.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include "public/settings_record.h"

#include "unit_paths.h"

class CDrvPropDlg : public CDialog {
public:
    explicit CDrvPropDlg(CWnd* parent = nullptr);
    ~CDrvPropDlg() override;

    // Filled by the shell before the dialog runs.
    UnitPathTable m_units;

    CString GetReadmePath() const;
    bool ReadmeExists() const;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    afx_msg void OnSysCommand(UINT id, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnHScroll(UINT code, UINT position, CScrollBar* scrollBar);
    afx_msg void OnTimer(UINT_PTR id);
    afx_msg void OnLightLoad();
    afx_msg void OnApply();
    afx_msg void OnUseSmaller();
    afx_msg void OnShowReadme();

    DECLARE_MESSAGE_MAP()

    void SettingsToControls();
    void ControlsToSettings();
    void EnableApply(BOOL enable);
    // Stops the refresh timer and ends the dialog.
    void EndWithResult(int result);
    void StopTimer();
    // 0, 1 (the buffer settings wait for the stream clients) or 2 (a field
    // takes effect at the unit's next start); callers ignore it.
    int ApplySettings();
    // Runs the no-device dialog, then ends this one with IDCANCEL.
    void GiveWayToNoDeviceDialog();
    void RefreshStreamInfo();
    void ShowBufferInfo(LONG units, LONG rate);
    void LayoutSliderLabels();
    bool SetItemTextFromString(int controlId, UINT stringId);
    void ShowVersionText();
    void ShowCopyrightText();

    SettingsRecord m_settings;
    int m_lightLoad = 0;
    CButton m_btnApply;
    CSliderCtrl m_slider;
    int m_useSmaller = 0;
    CButton m_btnReadme;
    HICON m_hIcon;
    UINT_PTR m_timerId = 0;

private:
    bool m_ended = false;  // EndWithResult ran
};
