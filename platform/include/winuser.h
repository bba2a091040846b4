// The window-system calls the package's user-mode libraries make: a message
// box, and the show commands of program starts.
#pragma once

#include "windows.h"

typedef struct HWND__* HWND;

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ICONERROR 0x00000010L

#define IDOK 1
#define IDCANCEL 2

EXTERN_C int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
