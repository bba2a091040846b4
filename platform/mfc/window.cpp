/*
 * Wraps window handles in CWnd objects and routes window messages to handler methods through
 * chained message maps. A per-thread list ties each handle to its object: Attach and FromHandle
 * add entries, while Detach and the pruning take them out. OnWndMsg looks a message up in the
 * maps, calls the handler with arguments unpacked according to the entry's signature and tells the
 * caller whether the message was dealt with. A handler that calls Default only sets a flag, which
 * OnWndMsg reads afterwards to report the message as unhandled.
 */
#include <afxwin.h>

namespace {

// The objects attached to windows, and the temporaries FromHandle made for
// windows without one, per thread (windows belong to their thread): a list,
// as a dialog has a few dozen windows at most.
struct HandleEntry {
    HWND window;
    // Owned by the entry only when temporary is set; an attached object belongs to whoever created
    // it.
    CWnd* object;
    bool temporary;  // made by FromHandle, freed once its window has gone
    HandleEntry* next;
};

// A handle looked up on another thread is not found in this list, so FromHandle makes a separate
// temporary there.
thread_local HandleEntry* t_handles = nullptr;

HandleEntry* FindEntry(HWND window) {
    for (HandleEntry* entry = t_handles; entry; entry = entry->next)
        if (entry->window == window) return entry;
    return nullptr;
}

void AddEntry(HWND window, CWnd* object, bool temporary) {
    // Nothing here checks for duplicates: FromHandle searches first and Attach removes the
    // window's old entries first, which keeps one entry per window.
    t_handles = new HandleEntry{window, object, temporary, t_handles};
}

// Unlinks the entries the test picks; their temporaries go with them.
template <typename Test>
void RemoveEntries(Test test) {
    // Walking by the address of the link lets the head and later entries be unlinked alike. After
    // a removal the link already holds the next entry, so it must not advance.
    for (HandleEntry** link = &t_handles; *link;) {
        HandleEntry* entry = *link;
        if (!test(entry)) {
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        if (entry->temporary) {
            // Cleared first so that the destructor does not call Detach, which would walk and
            // change this same list in the middle of the removal.
            entry->object->m_hWnd = nullptr;
            delete entry->object;
        }
        delete entry;
    }
}

}  // namespace

// Frees the temporaries whose windows have gone.
void AfxPruneTemporaryWindows() {
    // Covers the calling thread's list only. A pointer from FromHandle may dangle after this call
    // if its window has been destroyed.
    RemoveEntries([](HandleEntry* entry) { return entry->temporary && !::IsWindow(entry->window); });
}

// ---------------------------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The lone AfxSig_end entry is the terminator that stops the searches; each map's table needs
    // one.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, {.pfn = nullptr}}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CCmdTarget::OnCmdMsg(UINT id, int code) {
    // Goes from the most derived map towards the base, so the first match wins and a derived
    // class's entry hides a base one.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->nSig != AfxSig_end; ++entry) {
            // One entry can serve a range of ids: with nID 100 and nLastID 109, id 105 matches.
            // The notification code must be equal.
            if (entry->nMessage == WM_COMMAND && entry->nCode == static_cast<UINT>(code) && id >= entry->nID &&
                id <= entry->nLastID) {
                (this->*entry->handler.pfn)();
                return TRUE;
            }
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------------------

CWnd::~CWnd() {
    // Without this the list would keep a pointer to a dead object. The window itself is not
    // destroyed.
    if (m_hWnd) Detach();
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    if (!hWnd) return nullptr;
    // Returns the attached object if there is one, else the temporary made earlier, so repeated
    // calls give the same pointer.
    if (HandleEntry* entry = FindEntry(hWnd)) return entry->object;
    CWnd* temporary = new CWnd;
    temporary->m_hWnd = hWnd;
    AddEntry(hWnd, temporary, true);
    return temporary;
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    HandleEntry* entry = FindEntry(hWnd);
    return entry && !entry->temporary ? entry->object : nullptr;
}

BOOL CWnd::Attach(HWND hWnd) {
    // An object holds one window at a time; it must be detached before it can take another.
    if (!hWnd || m_hWnd) return FALSE;
    // A temporary no longer stands for the window.
    RemoveEntries([hWnd](HandleEntry* entry) { return entry->window == hWnd; });
    m_hWnd = hWnd;
    AddEntry(hWnd, this, false);
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hWnd = m_hWnd;
    // Matches by object and skips temporaries, since removing a temporary's entry would delete the
    // very object this runs on.
    if (hWnd) RemoveEntries([this](HandleEntry* entry) { return !entry->temporary && entry->object == this; });
    m_hWnd = nullptr;
    return hWnd;
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }

int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }

void CWnd::SetDlgItemText(int id, const wchar_t* text) { ::SetDlgItemTextW(m_hWnd, id, text); }

void CWnd::SetWindowText(const wchar_t* text) { ::SetWindowTextW(m_hWnd, text); }

int CWnd::GetWindowText(CString& text) const {
    const int length = ::GetWindowTextLengthW(m_hWnd);
    wchar_t* buffer = text.GetBuffer(length);
    // The count includes the terminator: for a length of 5, up to 6 characters are written and 5
    // returned.
    const int copied = ::GetWindowTextW(m_hWnd, buffer, length + 1);
    text.ReleaseBuffer(copied > 0 ? copied : 0);
    return text.GetLength();
}

int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }

BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }

BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }

BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }

BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }

BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

DWORD CWnd::GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
    const DWORD style = GetStyle();
    // Removal comes before addition, so a bit in both masks ends up set: style 6, remove 2, add 1
    // gives 5.
    const DWORD changed = (style & ~remove) | add;
    // FALSE means that nothing changed, not that the call failed.
    if (changed == style) return FALSE;
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(changed));
    // Passing SWP_FRAMECHANGED here makes the window recalculate its frame, which a style change
    // alone does not do.
    if (flags != 0)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}

void CWnd::GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }

void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }

void CWnd::ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }

// A RECT has the layout of two POINTs, hence the count of 2; the null window stands for the
// screen.
void CWnd::ScreenToClient(LPRECT rect) const { ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(rect), 2); }

void CWnd::ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }

void CWnd::ClientToScreen(LPRECT rect) const { ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<LPPOINT>(rect), 2); }

BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
    // A null insertAfter equals HWND_TOP, so the window is raised unless flags contain
    // SWP_NOZORDER.
    return ::SetWindowPos(m_hWnd, insertAfter ? insertAfter->m_hWnd : nullptr, x, y, cx, cy, flags);
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
    // The result is the previous icon, or null if there was none; this class does not free it.
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC timerProc) {
    return ::SetTimer(m_hWnd, id, elapse, timerProc);
}

BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::UpdateData(BOOL bSave) {
    CDataExchange exchange(this, bSave);
    DoDataExchange(&exchange);
    // DoDataExchange returns nothing, so a failure reaches the caller only through the exchange
    // object.
    return !exchange.m_bFailed;
}

void CWnd::DoDataExchange(CDataExchange*) {}

// The default processing does not run here but after the handler has returned, so code following
// this call in a handler runs before it.
void CWnd::Default() { defaultRequested_ = true; }

void CWnd::OnSysCommand(UINT, LPARAM) { Default(); }
void CWnd::OnPaint() { Default(); }
HCURSOR CWnd::OnQueryDragIcon() {
    Default();
    return nullptr;
}
void CWnd::OnHScroll(UINT, UINT, CScrollBar*) { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, {.pfn = nullptr}}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

namespace {

const AFX_MSGMAP_ENTRY* FindMapEntry(const AFX_MSGMAP* map, UINT message) {
    for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->nSig != AfxSig_end; ++entry)
            if (entry->nMessage == message && message != WM_COMMAND) return entry;
    return nullptr;
}

}  // namespace

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
    // A handler may send a message that re-enters this method on the same object. Saving the flag
    // and restoring it at the end keeps the inner message from changing the outer one's request.
    const bool saved = defaultRequested_;
    defaultRequested_ = false;
    bool handled = false;
    *result = FALSE;
    if (message == WM_COMMAND || message == WM_HELP) {
        // Help is treated as a command with ID_HELP and code 0. For a real command, a wParam of
        // 0x00010002 gives id 2 and code 1.
        const UINT id = message == WM_HELP ? ID_HELP : LOWORD(wParam);
        const int code = message == WM_HELP ? 0 : HIWORD(wParam);
        // The dialog's maps first, then the application's.
        handled = OnCmdMsg(id, code) || (AfxGetApp() && AfxGetApp()->OnCmdMsg(id, code));
        if (handled) *result = TRUE;
    } else if (const AFX_MSGMAP_ENTRY* entry = FindMapEntry(GetMessageMap(), message)) {
        handled = true;
        *result = TRUE;
        // The signature tells which member of the handler union is valid, so it must agree with
        // the method's real parameters.
        switch (entry->nSig) {
        case AfxSig_vv: (this->*entry->handler.pfn)(); break;
        case AfxSig_vwl: (this->*entry->handler.pfn_vwl)(static_cast<UINT>(wParam), lParam); break;
        case AfxSig_hv:
            // The dialog procedure answers this message's value directly.
            *result = reinterpret_cast<INT_PTR>((this->*entry->handler.pfn_hv)());
            break;
        case AfxSig_vwwS: {
            // The control that scrolled, as the handler's scroll bar.
            CScrollBar bar;
            // Set directly rather than through Attach, which would drop the control's existing
            // entry. The bar lives only for this call, so a handler must not keep the pointer. A
            // zero lParam means the window's own scroll bar.
            bar.m_hWnd = reinterpret_cast<HWND>(lParam);
            (this->*entry->handler.pfn_vwwS)(LOWORD(wParam), HIWORD(wParam), lParam ? &bar : nullptr);
            // Keeps the destructor from calling Detach for a handle that was never attached.
            bar.m_hWnd = nullptr;
            break;
        }
        case AfxSig_vp: (this->*entry->handler.pfn_vp)(static_cast<UINT_PTR>(wParam)); break;
        // An entry with another signature has no handler called and counts as unhandled.
        default: handled = false; break;
        }
    }
    // This also discards a value the handler returned, such as the null cursor from
    // OnQueryDragIcon.
    if (defaultRequested_) {
        // The dialog manager handles the message after the handler.
        handled = false;
        *result = FALSE;
    }
    defaultRequested_ = saved;
    return handled;
}

// ---------------------------------------------------------------------------

int CButton::GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }

void CButton::SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }

// ---------------------------------------------------------------------------

CPaintDC::CPaintDC(CWnd* window) : m_ps(), window_(window->m_hWnd) { m_hDC = ::BeginPaint(window_, &m_ps); }

// Must get the same handle and paint structure as BeginPaint, so both are kept as members for the
// object's lifetime.
CPaintDC::~CPaintDC() { ::EndPaint(window_, &m_ps); }
