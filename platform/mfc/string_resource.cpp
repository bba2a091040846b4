// CString's loading from the string table, apart from the rest of the class,
// which calls nothing of the system.
#include <afxwin.h>

BOOL CString::LoadString(UINT id) {
    // LoadStringW truncates to the buffer; a string that fills it may be
    // longer, so the buffer grows until the string fits with room to spare.
    // A string table entry holds at most 65,535 characters.
    for (int size = 256;; size *= 2) {
        CString loaded;
        wchar_t* buffer = loaded.GetBuffer(size);
        const int length = ::LoadStringW(AfxGetResourceHandle(), id, buffer, size + 1);
        if (length <= 0) return FALSE;
        if (length < size || size >= 65536) {
            loaded.ReleaseBuffer(length);
            Swap(loaded);
            return TRUE;
        }
    }
}
