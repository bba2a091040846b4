// The common-control classes of the framework subset: the slider (the
// trackbar control), as a CWnd whose members send the trackbar messages.
#pragma once

#include "afxwin.h"

class CSliderCtrl : public CWnd {
public:
    int GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
    int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE) {
        SendMessage(TBM_SETRANGE, static_cast<WPARAM>(redraw), MAKELPARAM(minimum, maximum));
    }
    int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
    void SetPos(int position) { SendMessage(TBM_SETPOS, TRUE, static_cast<LPARAM>(position)); }
    void ClearTics(BOOL redraw = FALSE) { SendMessage(TBM_CLEARTICS, static_cast<WPARAM>(redraw)); }
    BOOL SetTic(int position) { return static_cast<BOOL>(SendMessage(TBM_SETTIC, 0, static_cast<LPARAM>(position))); }
    // The client x coordinate of a tick the program set (the control's own
    // first and last ticks are not among them), or -1.
    int GetTicPos(int index) const { return static_cast<int>(SendMessage(TBM_GETTICPOS, static_cast<WPARAM>(index))); }
    int GetNumTics() const { return static_cast<int>(SendMessage(TBM_GETNUMTICS)); }
};
