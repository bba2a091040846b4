// The co-installer's file work: whether a path exists as a file or a
// folder, and deleting a file now or, when it is in use, at the next restart.
#pragma once

#include <windows.h>

// FindFirstFileW finds the path (the search is closed at once) and what it
// found is a folder when wantDirectory is set, a file when it is clear.
bool PathExists(const WCHAR* path, bool wantDirectory);

// True when no file stands at the path. Otherwise the file's attributes are
// made FILE_ATTRIBUTE_NORMAL (a read-only file cannot be deleted) and it is
// deleted; when that fails (a program holds it open) the deletion is
// scheduled for the next restart, and the answer is whether that worked.
bool DeleteFileOrSchedule(const WCHAR* path);
