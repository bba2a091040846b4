// CString's loading from the string table, apart from the rest of the class,
// which calls nothing of the system.
#include <afxwin.h>

#include <vector>

BOOL CString::LoadString(UINT id) {
    // LoadStringW truncates to the buffer; a string that fills it may be
    // longer, so the buffer grows until the string fits with room to spare.
    std::vector<wchar_t> buffer(256);
    for (;;) {
        const int length = ::LoadStringW(AfxGetResourceHandle(), id, buffer.data(), static_cast<int>(buffer.size()));
        if (length <= 0) return FALSE;
        if (static_cast<size_t>(length) < buffer.size() - 1) {
            Assign(buffer.data(), static_cast<size_t>(length));
            return TRUE;
        }
        if (buffer.size() >= 65536) {
            Assign(buffer.data(), static_cast<size_t>(length));
            return TRUE;
        }
        buffer.resize(buffer.size() * 2);
    }
}
