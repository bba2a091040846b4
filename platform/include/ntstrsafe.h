// Bounded string routines of the kernel run-time library. "%s" in a wide format
// takes a wide string and "%S" a narrow one, as on Windows.
#pragma once

#include "ntdef.h"
#include <stdarg.h>

EXTERN_C NTSTATUS NTAPI RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
EXTERN_C NTSTATUS NTAPI RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList);
EXTERN_C NTSTATUS NTAPI RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
EXTERN_C NTSTATUS NTAPI RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
EXTERN_C NTSTATUS NTAPI RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength);
EXTERN_C NTSTATUS NTAPI RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength);
#define NTSTRSAFE_MAX_CCH 2147483647
