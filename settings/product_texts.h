// The texts that come from the install-time registry key and the string
// table: the program title, the version and copyright lines, and the README
// document in the user's language. Nothing is cached: every call reads the
// registry and the file system again.
#pragma once

#include <afxwin.h>

// Sets a control's text from the string table when the control exists and
// the string loads with at least one character; returns whether it did.
bool SetControlTextFromString(CWnd& dialog, int controlId, UINT stringId);

// The model name that replaces "__MODEL__" in the string table's texts.
extern const wchar_t kModelName[];

// String 33088 with every "__MODEL__" replaced by the model name; empty when
// the string does not load.
CString LoadProgramTitle();

// A value of the install-time key (CLSID, the package GUID and KXID3394
// under HKEY_CLASSES_ROOT; a null name reads the default value), present only when its stored
// size can be read and is below 360 bytes. The text ends at its first zero
// or at the end of the bytes read. The value type is not examined.
bool ReadProductKeyValue(CString& text, const wchar_t* valueName = nullptr);

// The README folder (the default value) and string 33095 joined by a
// backslash; empty without either.
CString ProductReadmePath();
// The README path names an existing file (not a directory).
bool ProductReadmeExists();
// Asks the shell to open the README when it exists.
void OpenProductReadme();

// The version line: string 33093 with the model name and the "version"
// value; empty without the value or the string.
CString ProductVersionLine();
// The copyright line: the "copyright" value (also when empty), else string
// 33094; false when neither gives a text.
bool ProductCopyrightLine(CString& line);
