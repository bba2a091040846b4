// The drawing side of the window system as far as the package's programs use
// it: device contexts and their objects, colours, and the device's pixels per
// logical inch. The platform's surface is headless: nothing is drawn.
#pragma once

#include "windows.h"

typedef struct HDC__* HDC;
typedef HANDLE HGDIOBJ;
typedef struct HFONT__* HFONT;
typedef struct HBRUSH__* HBRUSH;
typedef struct HPEN__* HPEN;
typedef struct HBITMAP__* HBITMAP;
typedef struct HRGN__* HRGN;

typedef DWORD COLORREF;
typedef DWORD* LPCOLORREF;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))

// GetDeviceCaps indexes.
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// GetDeviceCaps answers for the display: 96 pixels per logical inch, a
// 1024 by 768 screen of 32 bits per pixel.
EXTERN_C int WINAPI GetDeviceCaps(HDC hdc, int index);
