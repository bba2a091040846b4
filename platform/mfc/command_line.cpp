#include <afxwin.h>

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

int AfxSplitCommandLine(const wchar_t* commandLine, CString* arguments, int capacity) {
    int count = 0;
    auto store = [&](const CString& argument) {
        if (count < capacity) arguments[count] = argument;
        ++count;
    };
    const wchar_t* p = commandLine ? commandLine : L"";

    // The program name: quotes only group.
    CString name;
    bool quoted = false;
    for (; *p && (quoted || !IsBlank(*p)); ++p) {
        if (*p == L'"') quoted = !quoted;
        else name += *p;
    }
    store(name);

    for (;;) {
        while (IsBlank(*p)) ++p;
        if (!*p) break;
        CString argument;
        quoted = false;
        while (*p && (quoted || !IsBlank(*p))) {
            if (*p == L'\\') {
                size_t backslashes = 0;
                while (*p == L'\\') {
                    ++backslashes;
                    ++p;
                }
                if (*p == L'"') {
                    for (size_t i = 0; i < backslashes / 2; ++i) argument += L'\\';
                    if (backslashes % 2 == 1) {
                        argument += L'"';
                        ++p;
                    }
                } else {
                    for (size_t i = 0; i < backslashes; ++i) argument += L'\\';
                }
                continue;
            }
            if (*p == L'"') {
                if (quoted && p[1] == L'"') {
                    argument += L'"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            argument += *p++;
        }
        store(argument);
    }
    return count;
}

void CCommandLineInfo::ParseParam(const char* param, BOOL isFlag, BOOL isLast) {
    const CString wide(param);
    ParseParam(wide.GetString(), isFlag, isLast);
}

void CCommandLineInfo::ParseParam(const wchar_t* param, BOOL isFlag, BOOL isLast) {
    if (isFlag) ParseParamFlag(param);
    else ParseParamNotFlag(param);
    ParseLast(isLast);
}

void CCommandLineInfo::ParseParamFlag(const wchar_t* param) {
    const CString flag(param);
    if (flag.CompareNoCase(L"p") == 0) {
        m_nShellCommand = FilePrint;
    } else if (flag.CompareNoCase(L"pt") == 0) {
        m_nShellCommand = FilePrintTo;
    } else if (flag.CompareNoCase(L"dde") == 0) {
        m_nShellCommand = FileDDE;
    } else if (flag.CompareNoCase(L"Embedding") == 0) {
        m_bRunEmbedded = TRUE;
        m_bShowSplash = FALSE;
    } else if (flag.CompareNoCase(L"Automation") == 0) {
        m_bRunAutomated = TRUE;
        m_bShowSplash = FALSE;
    } else if (flag.CompareNoCase(L"Register") == 0 || flag.CompareNoCase(L"Regserver") == 0) {
        m_nShellCommand = AppRegister;
    } else if (flag.CompareNoCase(L"Unregister") == 0 || flag.CompareNoCase(L"Unregserver") == 0) {
        m_nShellCommand = AppUnregister;
    }
}

void CCommandLineInfo::ParseParamNotFlag(const wchar_t* param) {
    if (m_strFileName.IsEmpty()) m_strFileName = param;
    else if (m_nShellCommand == FilePrintTo && m_strPrinterName.IsEmpty()) m_strPrinterName = param;
    else if (m_nShellCommand == FilePrintTo && m_strDriverName.IsEmpty()) m_strDriverName = param;
    else if (m_nShellCommand == FilePrintTo && m_strPortName.IsEmpty()) m_strPortName = param;
}

void CCommandLineInfo::ParseLast(BOOL isLast) {
    if (!isLast) return;
    if (m_nShellCommand == FileNew && !m_strFileName.IsEmpty()) m_nShellCommand = FileOpen;
    m_bShowSplash = !m_bRunEmbedded && !m_bRunAutomated;
}
