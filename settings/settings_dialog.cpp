/*
 * Runs the settings dialog: it loads the first answering unit's record into m_settings, shows it
 * in the controls, and writes it to the units on Apply or OK. Slider and check-box changes update
 * the display at once but reach the driver only through ApplySettings. A timer repeats the stream
 * query so that the shown buffer size follows the units. When no unit can be reached, the dialog
 * runs the no-device notice and then ends itself with the cancel result.
 */
#include "settings_dialog.h"

#include "buffer_display.h"
#include "control_client.h"
#include "dialog_texts.h"
#include "no_device_dialog.h"
#include "product_texts.h"
#include "resource.h"

namespace {

const UINT_PTR kRefreshTimer = 1;
const UINT kRefreshPeriodMs = 330;
// The wait before the second write when the first found stream clients.
const DWORD kRetryDelayMs = 100;
// The level the driver starts with (shown as "6"): the mark stands under it.
const int kDefaultLevelTick = 5;

// The numbers under the slider's ticks, in tick order.
const int SliderLabelIds[] = {IDC_LEVEL_LABEL_1, IDC_LEVEL_LABEL_2,  IDC_LEVEL_LABEL_3,  IDC_LEVEL_LABEL_4,
                              IDC_LEVEL_LABEL_5, IDC_LEVEL_LABEL_6,  IDC_LEVEL_LABEL_7,  IDC_LEVEL_LABEL_8,
                              IDC_LEVEL_LABEL_9, IDC_LEVEL_LABEL_10, IDC_LEVEL_LABEL_11, 0};

// A record's level as the tables index it: above 9 counts as 9.
int LevelOf(const SettingsRecord& record) {
    return record.bufSize2 > BUFFER_SIZE_INDEX_MAX ? int(BUFFER_SIZE_INDEX_MAX) : int(record.bufSize2);
}

// The refresh timer calls this about three times a second; comparing first avoids repainting a
// control whose text is the same.
void SetTextIfChanged(CWnd* control, const CString& text) {
    if (!control) return;
    CString current;
    control->GetWindowText(current);
    if (current != text) control->SetWindowText(text);
}

CString Marks(int count) {
    CString marks;
    for (int i = 0; i < count; ++i) marks += L'O';
    return marks;
}

void ShowMessage(UINT stringId) {
    CString text;
    text.LoadString(stringId);
    AfxMessageBox(text, MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace

CDrvPropDlg::CDrvPropDlg(CWnd* parent)
    : CDialog(IDD_DRVPROP_DIALOG, parent), m_units(), m_settings(), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)) {
    // These defaults hold only until OnInitDialog replaces the whole record with the one read from
    // a unit.
    m_settings.word280 = 1;
    m_settings.asioSmaller = 0;
    m_settings.bufSize2 = 5;
    m_settings.wideSamples = 1;
    m_settings.trimAEnabled = 1;
    m_settings.trimAMs = 0;
    m_settings.trimBEnabled = 1;
    m_settings.trimBMs = 0;
    m_settings.midiInLite = 0;
    m_settings.word316 = 1;
    m_settings.word320 = 0;
}

CDrvPropDlg::~CDrvPropDlg() = default;

BEGIN_MESSAGE_MAP(CDrvPropDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_BN_MIDI_IN_TYPE, &CDrvPropDlg::OnLightLoad)
ON_BN_CLICKED(IDC_APPLY, &CDrvPropDlg::OnApply)
ON_BN_CLICKED(IDC_BN_ASIO_SMALLER, &CDrvPropDlg::OnUseSmaller)
ON_WM_HSCROLL()
ON_WM_TIMER()
ON_BN_CLICKED(IDC_README, &CDrvPropDlg::OnShowReadme)
END_MESSAGE_MAP()

void CDrvPropDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    // The control members are attached to their windows by the first exchange, which the base
    // OnInitDialog triggers. Before that, m_slider and the button members have no window to act
    // on.
    DDX_Check(pDX, IDC_BN_MIDI_IN_TYPE, m_lightLoad);
    DDX_Control(pDX, IDC_APPLY, m_btnApply);
    DDX_Control(pDX, IDC_BUF_SIZE_SLIDER, m_slider);
    DDX_Check(pDX, IDC_BN_ASIO_SMALLER, m_useSmaller);
    DDX_Control(pDX, IDC_README, m_btnReadme);
}

BOOL CDrvPropDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    if (CountReachableUnits(m_units) == 0) {
        GiveWayToNoDeviceDialog();
        return TRUE;
    }
    SettingsBuffer buffer = {};
    const bool read = GetSettingsFirstUnit(m_units, buffer);
    if (read) m_settings = buffer.record;
    // Status 0 in the reply is handled like no reply at all. Both early returns skip the rest of
    // the set-up, so no timer is running when the dialog ends.
    if (!read || buffer.status == 0) {
        GiveWayToNoDeviceDialog();
        return TRUE;
    }

    SetWindowText(LoadProgramTitle());
    ShowVersionText();
    ShowCopyrightText();
    for (const ControlText& pair : kSettingsDialogTexts) SetItemTextFromString(pair.controlId, UINT(pair.stringId));

    // This sets the slider's range and position, so it must run before the refresh and the label
    // layout, which both read them.
    SettingsToControls();
    EnableApply(FALSE);
    m_btnReadme.EnableWindow(ReadmeExists());

    RefreshStreamInfo();
    LayoutSliderLabels();
    m_timerId = SetTimer(kRefreshTimer, kRefreshPeriodMs, nullptr);
    return TRUE;
}

void CDrvPropDlg::SettingsToControls() {
    // Any non-zero value becomes 1, the checked state of the check box.
    m_useSmaller = m_settings.asioSmaller != 0 ? 1 : 0;
    ApplyTrimLimits(m_settings);
    m_slider.SetRange(0, BUFFER_SIZE_INDEX_MAX, TRUE);
    m_slider.SetPos(LevelOf(m_settings));
    m_lightLoad = int(m_settings.midiInLite);
    // This comes last because it copies the check-box members set above into the controls.
    UpdateData(FALSE);
}

void CDrvPropDlg::ControlsToSettings() {
    UpdateData(TRUE);
    m_settings.asioSmaller = ULONG(m_useSmaller);
    // The new level must be stored before the trims are limited, since it sets the limit. Going
    // from level 9 to level 0 lowers the limit from 42 to 2 ms, so an enabled trim of 20 ms is cut
    // to 2, and m_settings keeps the cut value.
    m_settings.bufSize2 = ULONG(ClampLevel(m_slider.GetPos()));
    ApplyTrimLimits(m_settings);
    m_settings.midiInLite = ULONG(m_lightLoad);
}

void CDrvPropDlg::EnableApply(BOOL enable) { m_btnApply.EnableWindow(enable); }

void CDrvPropDlg::StopTimer() {
    // The zero test makes repeated calls harmless: OnOK stops the timer, and EndWithResult may do
    // so again.
    if (m_timerId != 0) {
        KillTimer(m_timerId);
        m_timerId = 0;
    }
}

void CDrvPropDlg::EndWithResult(int result) {
    StopTimer();
    // OnOK reads this flag after ApplySettings to learn that the dialog has already been ended.
    m_ended = true;
    EndDialog(result);
}

void CDrvPropDlg::GiveWayToNoDeviceDialog() {
    CDrvPropNoDevDlg noDevice;
    // The notice is modal, so this call returns only once the user has closed it; the settings
    // dialog ends after that.
    noDevice.DoModal();
    EndWithResult(IDCANCEL);
}

void CDrvPropDlg::OnApply() {
    if (CountReachableUnits(m_units) == 0) {
        GiveWayToNoDeviceDialog();
        return;
    }
    EnableApply(FALSE);
    // Apply has just been disabled and usually holds the focus after a click, so the focus moves
    // to OK to keep the keyboard usable.
    GotoDlgCtrl(GetDlgItem(IDOK));
    ApplySettings();
}

// Writes the controls' values to all units and tells the user about a status that needs attention.
// It returns 2 after the power-cycle message, 1 after the in-use message, and otherwise 0. Since 0
// also covers unreachable units, OnOK tests m_ended and not this result.
int CDrvPropDlg::ApplySettings() {
    ControlsToSettings();
    SettingsBuffer buffer = {};
    buffer.record = m_settings;
    if (!SetSettingsAllUnits(m_units, buffer)) {
        GiveWayToNoDeviceDialog();
        return 0;
    }
    if (buffer.status == 2) {
        ShowMessage(IDS_MSG_POWER_CYCLE);
        return 2;
    }
    if (buffer.status != 1) return 0;

    // The stream clients may be leaving: one more write after a moment.
    ::Sleep(kRetryDelayMs);
    // The first write left its merged status in the buffer, so the request is rebuilt from
    // m_settings. The in-use message appears only if this second write reports 1 again.
    buffer = {};
    buffer.record = m_settings;
    if (!SetSettingsAllUnits(m_units, buffer)) {
        GiveWayToNoDeviceDialog();
        return 0;
    }
    if (buffer.status != 1) return 0;
    ShowMessage(IDS_MSG_DEVICE_IN_USE);
    return 1;
}

void CDrvPropDlg::OnOK() {
    // The timer stops first because the message boxes in ApplySettings run their own message loop,
    // which would still deliver timer messages.
    StopTimer();
    ApplySettings();
    // A unit that turned out unreachable has ended the dialog already, with
    // the cancel result.
    if (!m_ended) CDialog::OnOK();
}

void CDrvPropDlg::OnCancel() {
    StopTimer();
    CDialog::OnCancel();
}

void CDrvPropDlg::OnHScroll(UINT code, UINT position, CScrollBar* scrollBar) {
    // Scroll messages from any other control go to the base class.
    if (!scrollBar || scrollBar->m_hWnd != m_slider.m_hWnd) {
        CDialog::OnHScroll(code, position, scrollBar);
        return;
    }
    // The position is read from the slider because the message's own position argument is
    // meaningful only for thumb-drag codes. Only the level changes here; trims are limited later,
    // when the settings are applied.
    m_settings.bufSize2 = ULONG(ClampLevel(m_slider.GetPos()));
    RefreshStreamInfo();
    EnableApply(TRUE);
}

void CDrvPropDlg::OnUseSmaller() {
    EnableApply(TRUE);
    // ShowBufferInfo takes the mode from m_settings for the frame count and from m_useSmaller for
    // the marks, so both must be current before the refresh.
    UpdateData(TRUE);
    m_settings.asioSmaller = ULONG(m_useSmaller);
    RefreshStreamInfo();
}

// This option plays no part in the buffer size or the marks, so no refresh is needed.
void CDrvPropDlg::OnLightLoad() { EnableApply(TRUE); }

void CDrvPropDlg::OnTimer(UINT_PTR id) {
    RefreshStreamInfo();
    CDialog::OnTimer(id);
}

void CDrvPropDlg::RefreshStreamInfo() {
    LONG units = 0;
    LONG rate = 0;
    // When no unit gives a count and rate, the texts shown last stay in place.
    if (QueryStreamUnits(m_units, units, rate)) ShowBufferInfo(units, rate);
}

void CDrvPropDlg::ShowBufferInfo(LONG units, LONG rate) {
    const LONG frames = AsioBufferFrames(units, rate, m_settings.asioSmaller != 0, LevelOf(m_settings));
    CString format;
    if (format.LoadString(IDS_ASIO_BUF_SIZE)) {
        CString line;
        // The format comes from the string table and must hold exactly one conversion for an int,
        // in every language.
        line.Format(format, int(frames));
        SetTextIfChanged(GetDlgItem(IDC_ASIO_BUF_SIZE), line);
    }
    // For a range of 0 to 9 at position 5 in normal mode, this gives 7 stability marks and 5
    // real-time marks.
    const PerformanceMarks marks = PerformanceMarksFor(m_slider.GetRangeMax(), m_slider.GetPos(), m_useSmaller != 0);
    SetTextIfChanged(GetDlgItem(IDC_REAL_TIME_BAR), Marks(marks.realTime));
    SetTextIfChanged(GetDlgItem(IDC_STABILITY_BAR), Marks(marks.stability));
}

void CDrvPropDlg::LayoutSliderLabels() {
    const int rangeMax = m_slider.GetRangeMax();
    m_slider.ClearTics(FALSE);
    for (int position = 0; position <= rangeMax; ++position) m_slider.SetTic(position);

    // Centres a control under tick k, keeping its size and its height.
    auto placeUnderTick = [this](CWnd* control, int k) {
        // The tick position is relative to the slider, while SetWindowPos needs dialog
        // coordinates, hence the mapping. The control's rectangle starts in screen coordinates and
        // is converted to the same system below.
        POINT tick = {m_slider.GetTicPos(k), 0};
        ::MapWindowPoints(m_slider.m_hWnd, m_hWnd, &tick, 1);
        RECT rect;
        control->GetWindowRect(&rect);
        ScreenToClient(&rect);
        const int width = rect.right - rect.left;
        // Half the width is taken off to centre the control: one 13 wide starts 6 to the left of
        // the tick. The zero sizes are ignored because of SWP_NOSIZE.
        control->SetWindowPos(nullptr, tick.x - width / 2, rect.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    };
    for (int k = 0; SliderLabelIds[k] != 0; ++k) {
        CWnd* label = GetDlgItem(SliderLabelIds[k]);
        if (!label) continue;
        // With a range ending at 9, labels 1 to 10 sit under ticks 0 to 9 and the eleventh is
        // hidden.
        if (k > rangeMax) label->ShowWindow(SW_HIDE);
        else placeUnderTick(label, k);
    }
    if (CWnd* marker = GetDlgItem(IDC_LEVEL_MARKER)) placeUnderTick(marker, kDefaultLevelTick);
}

bool CDrvPropDlg::SetItemTextFromString(int controlId, UINT stringId) {
    return SetControlTextFromString(*this, controlId, stringId);
}

// A missing version blanks the control, whereas ShowCopyrightText leaves its control untouched
// when there is no text.
void CDrvPropDlg::ShowVersionText() { SetDlgItemText(IDC_VERSION, ProductVersionLine()); }

void CDrvPropDlg::ShowCopyrightText() {
    CString line;
    if (ProductCopyrightLine(line)) SetDlgItemText(IDC_COPYRIGHT, line);
}

CString CDrvPropDlg::GetReadmePath() const { return ProductReadmePath(); }

bool CDrvPropDlg::ReadmeExists() const { return ProductReadmeExists(); }

void CDrvPropDlg::OnShowReadme() { OpenProductReadme(); }

void CDrvPropDlg::OnSysCommand(UINT id, LPARAM lParam) { CDialog::OnSysCommand(id, lParam); }

void CDrvPropDlg::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    // A minimized window draws its own icon. Creating the paint object also marks the window as
    // painted; without it Windows would keep sending paint messages.
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int iconWidth = ::GetSystemMetrics(SM_CXICON);
    const int iconHeight = ::GetSystemMetrics(SM_CYICON);
    RECT client;
    GetClientRect(&client);
    const int x = (client.right - client.left - iconWidth + 1) / 2;
    const int y = (client.bottom - client.top - iconHeight + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CDrvPropDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_hIcon); }
