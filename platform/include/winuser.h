// The window system of user mode: windows and their classes, messages and
// message queues, dialogs from templates, the predefined controls (buttons,
// statics), timers, painting, icons, strings and message boxes, with the
// documented names, layouts and values. The wide (W) forms are the ones a
// Unicode program calls; MessageBoxA stays for the libraries that use it.
#pragma once

#include <stdarg.h>

#include "windows.h"
#include "wingdi.h"

#ifndef WINAPIV
#define WINAPIV
#endif

// Each handle points to its own tag struct, so the compiler rejects an HMENU where an HWND is
// expected. HCURSOR is a plain alias of HICON, so those two mix without a cast.
typedef struct HWND__* HWND;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HMENU__* HMENU;
typedef struct HACCEL__* HACCEL;

// Message parameters and results are as wide as a pointer, because many messages carry addresses
// in them. Passing one through a DWORD or LONG loses its upper half in a 64-bit process.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

// The cast through DWORD_PTR lets these macros take pointers as well as integers. The halves come
// out unsigned: for a packed y of -1, HIWORD gives 65535, so signed coordinates need a further
// cast to short.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
// The low part comes first in these builders: MAKEWORD(0x34, 0x12) is 0x1234 and MAKELONG(5, 2) is
// 0x00020005. Each argument is cut to its field's width before it is combined.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
// MAKELONG yields a signed LONG, so the DWORD step is what stops sign extension on 64-bit:
// MAKELPARAM(0, 0x8000) is 0x80000000 and not 0xFFFFFFFF80000000.
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))

// Carries a 16-bit number in a pointer type, with the upper bits zero. The result is an identifier
// and must not be dereferenced; a function that takes a name or a number tells them apart by
// whether the value is below 0x10000.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTATOM(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#ifdef UNICODE
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#else
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#endif

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

// The right and bottom edges lie just outside the rectangle, so the width is right - left: left 10
// and right 110 cover 100 pixels, 10 to 109.
typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

// A window procedure returns the message's own result and passes what it doesn't handle to
// DefWindowProcW. CALLBACK fixes the calling convention, which on 32-bit x86 must match or the
// stack is left unbalanced, so don't hide a mismatch with a cast.
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// Unlike a window procedure, this returns TRUE for a message it handled and FALSE to let the
// dialog manager act. A message's real result goes into DWLP_MSGRESULT, apart from a few messages
// such as WM_CTLCOLORDLG whose value is returned directly.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
// Returning FALSE ends the enumeration early; TRUE asks for the next window.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);

typedef struct tagMSG {
    // Null for messages posted to a thread with PostThreadMessageW. DispatchMessageW has no window
    // procedure to give those to, so the message loop must handle them itself.
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;
// On x64 the fields end at byte 44, counting 4 bytes of padding after message, and the 8-byte
// alignment rounds that up to 48. With 4-byte pointers there is no padding: five 4-byte fields and
// the 8-byte POINT make 28.
static_assert(sizeof(MSG) == (sizeof(void*) == 8 ? 48 : 28), "MSG is 48 bytes on x64");

// ---------------------------------------------------------------------------
// Window classes and windows

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020
#define CS_CLASSDC 0x0040
#define CS_PARENTDC 0x0080
#define CS_NOCLOSE 0x0200
#define CS_SAVEBITS 0x0800
#define CS_GLOBALCLASS 0x4000

typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    // Extra bytes kept for each window, reached by GetWindowLongPtrW with offsets from 0. A class
    // whose windows use DefDlgProcW must reserve at least DLGWINDOWEXTRA here.
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

typedef struct tagWNDCLASSEXW {
    // The caller sets this to sizeof(WNDCLASSEXW) before the structure is passed on; it is how the
    // callee recognises the layout.
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;
// On x64 the four 4-byte integers and the procedure pointer take 24 bytes and the seven pointers
// after them 56, which makes 80. With 4-byte pointers the twelve fields take 48.
static_assert(sizeof(WNDCLASSEXW) == (sizeof(void*) == 8 ? 80 : 48), "WNDCLASSEXW is 80 bytes on x64");

typedef struct tagCREATESTRUCTW {
    // The lpParam given to CreateWindowExW. The lParam of WM_NCCREATE and WM_CREATE points to this
    // structure, so a window procedure can pick up its object here and store it under
    // GWLP_USERDATA.
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    // Size and position stand in the reverse of CreateWindowExW's argument order, so fill or read
    // them by name: a positional initialiser would swap width with height.
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// WM_WINDOWPOSCHANGING passes this before the change, and the receiver may edit it to alter the
// outcome; WM_WINDOWPOSCHANGED reports the final values. The SWP_ bits in flags tell which of the
// other fields count.
typedef struct tagWINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int x;
    int y;
    int cx;
    int cy;
    UINT flags;
} WINDOWPOS, *LPWINDOWPOS, *PWINDOWPOS;

// BeginPaint fills this and EndPaint takes the same structure back, so it has to stay unchanged
// between the two calls. A nonzero fErase means that the background still has to be erased by the
// painter.
typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *PPAINTSTRUCT, *LPPAINTSTRUCT;

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
// This is WS_BORDER and WS_DLGFRAME together. A test for a caption must compare against both bits,
// since style & WS_CAPTION is also nonzero for a window with just a border.
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
// This bit and the next are the same as WS_GROUP and WS_TABSTOP. They mean minimise and maximise
// boxes on a window with a caption and system menu, and group and tab stop on a control in a
// dialog.
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_TILED WS_OVERLAPPED
#define WS_ICONIC WS_MINIMIZE
#define WS_SIZEBOX WS_THICKFRAME
// Comes to 0x00CF0000. WS_OVERLAPPED adds nothing because it is zero, so its presence can't be
// tested with a mask.
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_CHILDWINDOW WS_CHILD

#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_NOPARENTNOTIFY 0x00000004L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_ACCEPTFILES 0x00000010L
#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_MDICHILD 0x00000040L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_CONTEXTHELP 0x00000400L
#define WS_EX_RIGHT 0x00001000L
#define WS_EX_LEFT 0x00000000L
#define WS_EX_RTLREADING 0x00002000L
#define WS_EX_LTRREADING 0x00000000L
#define WS_EX_LEFTSCROLLBAR 0x00004000L
#define WS_EX_RIGHTSCROLLBAR 0x00000000L
#define WS_EX_CONTROLPARENT 0x00010000L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_APPWINDOW 0x00040000L
#define WS_EX_OVERLAPPEDWINDOW (WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE)
#define WS_EX_PALETTEWINDOW (WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST)

// The smallest int, -2147483648, chosen from outside the useful coordinates. It asks the system to
// pick the position or size of an overlapped window.
#define CW_USEDEFAULT ((int)0x80000000)

// These are reserved values, not real windows, and the parameter decides their meaning: 0 is the
// desktop as a parent but the top of the Z order as hWndInsertAfter. HWND_MESSAGE serves as a
// parent for message-only windows, HWND_BROADCAST as a message target.
#define HWND_DESKTOP ((HWND)0)
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)
#define HWND_MESSAGE ((HWND)-3)
#define HWND_BROADCAST ((HWND)0xffff)

// GetWindowLong(Ptr) and SetWindowLong(Ptr) indexes.
#define GWL_WNDPROC (-4)
#define GWL_HINSTANCE (-6)
#define GWL_HWNDPARENT (-8)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)
#define GWL_ID (-12)
// Same numbers as the GWL_ forms; the P marks values that are pointer-sized. Use them with
// GetWindowLongPtrW and SetWindowLongPtrW, as the LONG calls can't hold a 64-bit procedure or user
// pointer. Negative indexes name system fields, while those from 0 up are offsets into the
// window's extra bytes.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_USERDATA (-21)
#define GWLP_ID (-12)

// The extra bytes of a dialog window: its result, dialog procedure and
// user value.
#define DWLP_MSGRESULT 0
// The offsets follow the pointer size: 0, 8 and 16 on x64, 0, 4 and 8 on a 32-bit build. The user
// value therefore ends at byte 24 at most, within the 30 bytes of DLGWINDOWEXTRA.
#define DWLP_DLGPROC (DWLP_MSGRESULT + sizeof(LRESULT))
#define DWLP_USER (DWLP_DLGPROC + sizeof(DLGPROC))
#define DLGWINDOWEXTRA 30

// GetWindow relations.
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5
#define GW_ENABLEDPOPUP 6

// GetAncestor relations.
#define GA_PARENT 1
#define GA_ROOT 2
// Follows owners as well as parents, where GA_ROOT stops at the top of the parent chain. An owned
// dialog is thus its own root but has its owner's window as root owner.
#define GA_ROOTOWNER 3

// ShowWindow commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#define SW_FORCEMINIMIZE 11

// SetWindowPos flags.
#define SWP_NOSIZE 0x0001
// The NO flags switch parts of SetWindowPos off, so whatever isn't excluded is applied. A call
// meant just to change the Z order needs SWP_NOMOVE | SWP_NOSIZE, or its zero coordinates and
// sizes take effect.
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
// Needed after a frame style is changed through GWL_STYLE: it forces WM_NCCALCSIZE even when the
// size stays the same, and without it the old frame measurements remain.
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080
#define SWP_NOCOPYBITS 0x0100
#define SWP_NOOWNERZORDER 0x0200
#define SWP_NOSENDCHANGING 0x0400
#define SWP_DRAWFRAME SWP_FRAMECHANGED
#define SWP_NOREPOSITION SWP_NOOWNERZORDER
#define SWP_DEFERERASE 0x2000
#define SWP_ASYNCWINDOWPOS 0x4000

// ---------------------------------------------------------------------------
// Messages

#define WM_NULL 0x0000
// Arrives after WM_NCCREATE and before CreateWindowExW returns, so the creator's handle variable
// isn't set yet. Answering -1 destroys the window and makes the creation return null.
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETREDRAW 0x000B
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
// Made on demand while the window has an invalid area, not queued like other messages. A handler
// that neither calls BeginPaint nor passes it on leaves the area invalid, and the message keeps
// coming.
#define WM_PAINT 0x000F
// A request that may be refused by not passing it on; DefWindowProcW answers it with
// DestroyWindow. WM_DESTROY then reports a destruction that can no longer be stopped.
#define WM_CLOSE 0x0010
// Ends a message loop by making GetMessageW return 0. It isn't delivered to a window procedure, so
// handle it in the loop.
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_CANCELMODE 0x001F
#define WM_SETCURSOR 0x0020
#define WM_MOUSEACTIVATE 0x0021
#define WM_GETMINMAXINFO 0x0024
#define WM_ICONERASEBKGND 0x0027
#define WM_NEXTDLGCTL 0x0028
#define WM_DRAWITEM 0x002B
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_QUERYDRAGICON 0x0037
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_NOTIFY 0x004E
#define WM_HELP 0x0053
#define WM_CONTEXTMENU 0x007B
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
// The last message a window receives, after WM_DESTROY and after its children are gone, which
// makes it the place to free data tied to the window.
#define WM_NCDESTROY 0x0082
#define WM_NCCALCSIZE 0x0083
#define WM_NCHITTEST 0x0084
#define WM_NCPAINT 0x0085
#define WM_NCACTIVATE 0x0086
#define WM_GETDLGCODE 0x0087
#define WM_KEYFIRST 0x0100
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_KEYLAST 0x0109
// Sent once the controls exist and before the dialog is shown; lParam is the dwInitParam of the
// creating call. Returning TRUE lets the system set the focus to the control in wParam, and FALSE
// keeps a focus the procedure set itself.
#define WM_INITDIALOG 0x0110
// For a control, LOWORD(wParam) is its identifier, HIWORD(wParam) the notification code and lParam
// its handle. A click on the OK button gives MAKEWPARAM(IDOK, BN_CLICKED), which is 1.
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
// Produced when the queue holds nothing more urgent, and repeated expiries merge into one message,
// so counting these messages doesn't measure elapsed time.
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_INITMENU 0x0116
#define WM_INITMENUPOPUP 0x0117
#define WM_MENUSELECT 0x011F
#define WM_ENTERIDLE 0x0121
#define WM_CTLCOLORMSGBOX 0x0132
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSCROLLBAR 0x0137
#define WM_CTLCOLORSTATIC 0x0138
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSELAST 0x020E
#define WM_PARENTNOTIFY 0x0210
#define WM_ENTERMENULOOP 0x0211
#define WM_EXITMENULOOP 0x0212
// Numbers from here to 0x7FFF belong to the window class, and those from WM_APP to 0xBFFF to the
// application. Dialogs already use WM_USER + 0 to + 2 for the DM_ messages, so private dialog
// messages should avoid them.
#define WM_USER 0x0400
#define WM_APP 0x8000

// WM_ACTIVATE states.
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2

// WM_SIZE kinds.
#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2

// WM_SYSCOMMAND commands.
#define SC_SIZE 0xF000
// The system uses the low four bits of wParam itself, so mask before comparing: 0xF012 & 0xFFF0 is
// SC_MOVE, which a direct comparison would miss.
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_NEXTWINDOW 0xF040
#define SC_PREVWINDOW 0xF050
#define SC_CLOSE 0xF060
#define SC_KEYMENU 0xF100
#define SC_RESTORE 0xF120
#define SC_CONTEXTHELP 0xF180

// WM_SETICON and WM_GETICON kinds.
#define ICON_SMALL 0
#define ICON_BIG 1
#define ICON_SMALL2 2

// Scroll codes of WM_HSCROLL and WM_VSCROLL.
#define SB_LINEUP 0
#define SB_LINELEFT 0
#define SB_LINEDOWN 1
#define SB_LINERIGHT 1
#define SB_PAGEUP 2
#define SB_PAGELEFT 2
#define SB_PAGEDOWN 3
#define SB_PAGERIGHT 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_LEFT 6
#define SB_BOTTOM 7
#define SB_RIGHT 7
#define SB_ENDSCROLL 8

// PeekMessage options.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Virtual keys.
#define VK_CANCEL 0x03
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_F1 0x70

EXTERN_C LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Calls the procedure that a subclass replaced. The value returned for GWLP_WNDPROC may be a
// special handle and not a callable address, so it must go through here.
EXTERN_C LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Returns after the receiver has handled the message, and waits when the window belongs to another
// thread. Two threads that send to each other without processing messages can deadlock.
EXTERN_C LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues the message and returns at once, so anything that lParam points to must outlive this
// call. The result says whether it was queued, not how it was handled.
EXTERN_C BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
EXTERN_C BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
EXTERN_C void WINAPI PostQuitMessage(int nExitCode);
// Despite the BOOL type there are three outcomes: positive for a message, 0 for WM_QUIT and -1 for
// an error such as a bad window handle. A loop that tests just for nonzero keeps running on -1
// with an unfilled MSG.
EXTERN_C BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
EXTERN_C BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
EXTERN_C BOOL WINAPI WaitMessage(void);
EXTERN_C BOOL WINAPI TranslateMessage(const MSG* lpMsg);
EXTERN_C LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
EXTERN_C BOOL WINAPI InSendMessage(void);

// Returns 0 on failure. Otherwise the atom can stand for the class name in later calls when
// wrapped in MAKEINTATOM.
EXTERN_C ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass);
EXTERN_C ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass);
EXTERN_C BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
EXTERN_C BOOL WINAPI GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass);
EXTERN_C BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);
EXTERN_C int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);

// With WS_CHILD, hMenu carries the child's identifier instead of a menu, the number GetDlgItem
// later looks for. Returns null on failure, including when the window procedure refuses
// WM_NCCREATE or WM_CREATE.
EXTERN_C HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                     LPVOID lpParam);
// Works just for windows created by the calling thread. Another thread has to ask by message, for
// instance by posting WM_CLOSE.
EXTERN_C BOOL WINAPI DestroyWindow(HWND hWnd);
EXTERN_C BOOL WINAPI IsWindow(HWND hWnd);
EXTERN_C DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// The result is whether the window was visible before, not whether the call succeeded.
EXTERN_C BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
EXTERN_C BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
EXTERN_C BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
EXTERN_C BOOL WINAPI BringWindowToTop(HWND hWnd);
EXTERN_C BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
EXTERN_C BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
// A null window stands for the screen. A RECT can be converted in one call by passing it as two
// points with cPoints 2.
EXTERN_C int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints);
EXTERN_C BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint);
EXTERN_C BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint);
EXTERN_C BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
EXTERN_C BOOL WINAPI IsWindowEnabled(HWND hWnd);
EXTERN_C BOOL WINAPI IsWindowVisible(HWND hWnd);
EXTERN_C BOOL WINAPI IsIconic(HWND hWnd);
EXTERN_C BOOL WINAPI IsZoomed(HWND hWnd);
EXTERN_C BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd);

EXTERN_C LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex);
EXTERN_C LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
EXTERN_C LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
// Returns the previous value, which may itself be 0. To tell that from failure, clear the last
// error first and check it afterwards.
EXTERN_C LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

// nMaxCount includes the terminating NUL, and longer text is cut. A buffer for the whole text
// needs GetWindowTextLengthW + 1 characters.
EXTERN_C int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
EXTERN_C int WINAPI GetWindowTextLengthW(HWND hWnd);
EXTERN_C BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString);

// Gives the owner, not a parent, for an owned popup window. GetAncestor with GA_PARENT gives the
// true parent.
EXTERN_C HWND WINAPI GetParent(HWND hWnd);
EXTERN_C HWND WINAPI GetAncestor(HWND hwnd, UINT gaFlags);
EXTERN_C HWND WINAPI GetWindow(HWND hWnd, UINT uCmd);
EXTERN_C HWND WINAPI GetDesktopWindow(void);
EXTERN_C BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
EXTERN_C BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);

EXTERN_C HWND WINAPI GetForegroundWindow(void);
EXTERN_C BOOL WINAPI SetForegroundWindow(HWND hWnd);
EXTERN_C HWND WINAPI GetActiveWindow(void);
EXTERN_C HWND WINAPI SetActiveWindow(HWND hWnd);
EXTERN_C HWND WINAPI SetFocus(HWND hWnd);
EXTERN_C HWND WINAPI GetFocus(void);
// The high bit means that the key is down, so the SHORT is negative then; the low bit is the
// toggle state of keys such as Caps Lock. The state matches the messages read so far, not the
// keyboard at this instant.
EXTERN_C SHORT WINAPI GetKeyState(int nVirtKey);

// ---------------------------------------------------------------------------
// Timers

EXTERN_C UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
// Doesn't remove WM_TIMER messages already in the queue, so a handler may still see one
// afterwards. For a timer set without a window, pass the identifier that SetTimer returned.
EXTERN_C BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---------------------------------------------------------------------------
// Painting: the surface is headless, so a paint validates and draws nothing.

EXTERN_C HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
EXTERN_C BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
EXTERN_C HDC WINAPI GetDC(HWND hWnd);
// Pairs with GetDC. A context from BeginPaint is given back by EndPaint instead.
EXTERN_C int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
EXTERN_C BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
// Sends WM_PAINT straight to the window procedure, past the queue, when part of the window is
// invalid; otherwise it does nothing.
EXTERN_C BOOL WINAPI UpdateWindow(HWND hWnd);
EXTERN_C BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon);

// ---------------------------------------------------------------------------
// Dialogs

#define DS_ABSALIGN 0x01L
#define DS_SYSMODAL 0x02L
#define DS_3DLOOK 0x0004L
#define DS_FIXEDSYS 0x0008L
#define DS_NOFAILCREATE 0x0010L
#define DS_LOCALEDIT 0x20L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_NOIDLEMSG 0x100L
#define DS_SETFOREGROUND 0x200L
#define DS_CONTROL 0x0400L
#define DS_CENTER 0x0800L
#define DS_CENTERMOUSE 0x1000L
#define DS_CONTEXTHELP 0x2000L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DM_REPOSITION (WM_USER + 2)
// Marks the high word of a DM_GETDEFID answer when a default button exists, with its identifier in
// the low word: for IDOK the answer is 0x534B0001. Without a default button the answer is 0.
#define DC_HASDEFID 0x534B

// WM_GETDLGCODE answers.
#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_HASSETSEL 0x0008
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_RADIOBUTTON 0x0040
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000

// The class of dialog windows.
#define WC_DIALOG (MAKEINTATOM(0x8002))

// The templates of the resource format, packed on 16-bit boundaries. The
// extended forms (DLGTEMPLATEEX, DLGITEMTEMPLATEEX) have variable-length
// fields and no C declaration; the dialog manager reads them from the bytes.
#pragma pack(push, 2)
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    // Number of controls that follow. Their DLGITEMTEMPLATE records come after the variable-length
    // menu, class, title and font data, each starting on a 4-byte boundary, so they can't be
    // indexed as an array.
    WORD cdit;
    // Positions and sizes here and in the items are in dialog units, scaled by the dialog's font;
    // MapDialogRect turns them into pixels.
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE;
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
} DLGITEMTEMPLATE;
#pragma pack(pop)
// Two DWORDs and five 16-bit fields make 18 bytes. Without the 2-byte packing the compiler would
// round each structure up to 20, and reading the data after the header would start 2 bytes too
// late.
static_assert(sizeof(DLGTEMPLATE) == 18 && sizeof(DLGITEMTEMPLATE) == 18, "the packed template headers");
typedef DLGTEMPLATE* LPDLGTEMPLATEW;
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;
typedef DLGITEMTEMPLATE* PDLGITEMTEMPLATEW;

// Runs its own message loop and returns when the dialog ends, with the value given to EndDialog.
// Failure gives -1, or 0 for an invalid parent, so avoid those two as ordinary results.
EXTERN_C INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                        DLGPROC lpDialogFunc, LPARAM dwInitParam);
EXTERN_C INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Returns at once with a modeless dialog. The caller's message loop must offer each message to
// IsDialogMessageW for Tab, Enter and Escape to work, and the dialog is closed with DestroyWindow,
// not EndDialog.
EXTERN_C HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                        DLGPROC lpDialogFunc, LPARAM dwInitParam);
EXTERN_C HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Hides the dialog and sets a flag that ends the modal loop; the dialog procedure still runs to
// its return before the window is destroyed.
EXTERN_C BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
// Meant for window procedures of private dialog classes. It calls the dialog procedure itself, so
// calling it from there would recurse.
EXTERN_C LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam);
EXTERN_C BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg);
EXTERN_C HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
EXTERN_C int WINAPI GetDlgCtrlID(HWND hWnd);
EXTERN_C BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
EXTERN_C UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax);
EXTERN_C LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
EXTERN_C BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
EXTERN_C UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton);
EXTERN_C HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious);
EXTERN_C BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect);
EXTERN_C LONG WINAPI GetDialogBaseUnits(void);

// ---------------------------------------------------------------------------
// Buttons and statics

#define BS_PUSHBUTTON 0x00000000L
// The low four bits are a type number, not separate flags. Compare style & BS_TYPEMASK with the
// value: testing the BS_CHECKBOX bit alone would also match BS_AUTOCHECKBOX (3) and BS_GROUPBOX
// (7).
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_USERBUTTON 0x00000008L
#define BS_AUTORADIOBUTTON 0x00000009L
#define BS_PUSHBOX 0x0000000AL
#define BS_OWNERDRAW 0x0000000BL
#define BS_TYPEMASK 0x0000000FL
#define BS_LEFTTEXT 0x00000020L
#define BS_TEXT 0x00000000L
#define BS_ICON 0x00000040L
#define BS_BITMAP 0x00000080L
#define BS_LEFT 0x00000100L
#define BS_RIGHT 0x00000200L
// Both BS_LEFT and BS_RIGHT set; BS_VCENTER combines BS_TOP and BS_BOTTOM in the same way.
#define BS_CENTER 0x00000300L
#define BS_TOP 0x00000400L
#define BS_BOTTOM 0x00000800L
#define BS_VCENTER 0x00000C00L
#define BS_PUSHLIKE 0x00001000L
#define BS_MULTILINE 0x00002000L
#define BS_NOTIFY 0x00004000L
#define BS_FLAT 0x00008000L

#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BM_GETIMAGE 0x00F6
#define BM_SETIMAGE 0x00F7

#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008

#define BN_CLICKED 0
#define BN_PAINT 1
#define BN_HILITE 2
#define BN_UNHILITE 3
#define BN_DISABLE 4
#define BN_DOUBLECLICKED 5
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7

#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKRECT 0x00000004L
#define SS_GRAYRECT 0x00000005L
#define SS_WHITERECT 0x00000006L
#define SS_BLACKFRAME 0x00000007L
#define SS_GRAYFRAME 0x00000008L
#define SS_WHITEFRAME 0x00000009L
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_OWNERDRAW 0x0000000DL
#define SS_BITMAP 0x0000000EL
#define SS_ETCHEDHORZ 0x00000010L
#define SS_ETCHEDVERT 0x00000011L
#define SS_ETCHEDFRAME 0x00000012L
// As with buttons, the type is a number, here in the low five bits: mask first, then compare,
// since SS_ICON (3) has the bits of both SS_CENTER and SS_RIGHT.
#define SS_TYPEMASK 0x0000001FL
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define SS_RIGHTJUST 0x00000400L
#define SS_SUNKEN 0x00001000L

#define STM_SETICON 0x0170
#define STM_GETICON 0x0171

// ---------------------------------------------------------------------------
// Resources: types, icons, cursors and strings

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_FONTDIR MAKEINTRESOURCEW(7)
#define RT_FONT MAKEINTRESOURCEW(8)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
// A group is a directory that lists the sizes and depths of one icon, and each image is a separate
// RT_ICON resource. Its number is that of RT_ICON plus 11; LoadIconW takes the group's name.
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

// Predefined icons are loaded with a null hInstance. The cursors below reuse the same numbers,
// 32512 being both IDI_APPLICATION and IDC_ARROW, so the loading function decides which is meant.
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_HAND MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEW(32515)
#define IDI_ASTERISK MAKEINTRESOURCEW(32516)
#define IDI_WINLOGO MAKEINTRESOURCEW(32517)
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_ERROR IDI_HAND
#define IDI_INFORMATION IDI_ASTERISK
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)

EXTERN_C HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
EXTERN_C HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
// For icons the program created itself. Those from LoadIconW are shared and must not be destroyed.
EXTERN_C BOOL WINAPI DestroyIcon(HICON hIcon);
// With cchBufferMax 0, stores a read-only pointer to the string in the
// resource (not terminated) at lpBuffer and returns its length.
EXTERN_C int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// ---------------------------------------------------------------------------
// System metrics

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CXFIXEDFRAME SM_CXDLGFRAME
#define SM_CYFIXEDFRAME SM_CYDLGFRAME
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CYMENU 15
#define SM_CXFRAME 32
#define SM_CYFRAME 33
#define SM_CXEDGE 45
#define SM_CYEDGE 46
#define SM_CXSMICON 49
#define SM_CYSMICON 50

EXTERN_C int WINAPI GetSystemMetrics(int nIndex);

// ---------------------------------------------------------------------------
// Message boxes

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
// Each hexadecimal digit of the type is a field of its own, one choice from each: MB_YESNO |
// MB_ICONWARNING | MB_DEFBUTTON2 is 0x134. Mask a field before comparing, as MB_ICONEXCLAMATION
// (0x30) contains the bits of MB_ICONHAND and MB_ICONQUESTION.
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0L
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_HELP 0x00004000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L

// Both message box results and control identifiers. In a dialog, Escape arrives as a WM_COMMAND
// with IDCANCEL, and Enter as IDOK when there is no default button. A message box returns 0 on
// failure, which none of these use.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9

EXTERN_C int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
EXTERN_C int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// ---------------------------------------------------------------------------
// Wide string helpers: lengths, copies and formatting (wsprintfW writes at most 1024 characters; its conversions
// are those of the documentation: c, C, d, i, u, x, X, s, S, with l and h
// size prefixes, flags - and 0, a width and a precision, no floating point).

EXTERN_C int WINAPI lstrlenW(LPCWSTR lpString);
// iMaxLength counts the NUL, so at most iMaxLength - 1 characters are copied: with 4, "abcdef"
// becomes "abc".
EXTERN_C LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
// Takes no buffer size, so the caller must provide room for the longest possible output. The
// result counts the characters written without the NUL.
EXTERN_C int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list arglist);
// Variable arguments need a convention in which the caller clears the stack, hence WINAPIV in
// place of WINAPI. The arguments aren't checked against the format, so their sizes must match its
// conversions.
EXTERN_C int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
