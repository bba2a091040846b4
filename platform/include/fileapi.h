// The file-system calls of user mode over the machine's file area: the
// Windows and System directories, finding a file, its attributes, deleting
// it, and moving or deleting it at the next restart.
//
// A 32-bit process that names the System directory reaches SysWOW64, as file
// redirection does; GetSystemDirectory still answers System32 to it.
#pragma once

#include "windows.h"

#ifndef ZX_FILETIME_DEFINED
#define ZX_FILETIME_DEFINED
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
#endif

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "WIN32_FIND_DATAW is 592 bytes");

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

// Both answer the length without the NUL when the path fits in uSize
// characters, else the size needed with the NUL.
EXTERN_C UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
EXTERN_C UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

// The last path component may hold the wildcards * and ?; the entries found
// come in name order. FindClose ends the search.
EXTERN_C HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
EXTERN_C BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
EXTERN_C BOOL WINAPI FindClose(HANDLE hFindFile);

EXTERN_C DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
EXTERN_C BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
// Fails with ERROR_SHARING_VIOLATION for a file in use, ERROR_ACCESS_DENIED
// for a read-only file or a directory.
EXTERN_C BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
// With MOVEFILE_DELAY_UNTIL_REBOOT the move (or, without a new name, the
// deletion) is recorded for the next restart; only an administrator's or
// the system's process may do so.
EXTERN_C BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
