// The single-instance rule: a named mutex, named after the program's own
// path, marks the running instance; a second start raises its window and
// ends. The open-then-create test is not atomic: two instances started at
// the same moment can both run.
#pragma once

#include <afxwin.h>

// The program's full path with a to z upper-cased and every backslash
// removed (C:\Tools\settings.dat gives C:TOOLSSETTINGS.DAT), so that paths
// differing only there share one instance.
CString BuildInstanceMutexName();

// Top-level window enumeration callback; lParam is the program title. A
// window whose text starts with the title (case-sensitive) is shown
// normally, brought to the top and made the foreground window, and the
// enumeration stops.
BOOL CALLBACK ActivateRunningInstance(HWND window, LPARAM title);
