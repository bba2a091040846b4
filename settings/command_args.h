// The parsed command line: arguments 0 to 9 (argument 0 is the framework's
// file name, 1 to 9 the first nine extra strings). Flags never become
// arguments, and the non-empty plain arguments stand in 0, 1, 2 ... without
// gaps: an empty argument leaves its slot for the next one.
#pragma once

#include <afxwin.h>

class CCmdArg : public CCommandLineInfo {
public:
    static const int kArgumentCount = 10;

    CCmdArg() = default;
    ~CCmdArg() override;

    void ParseParam(const char* param, BOOL isFlag, BOOL isLast) override;
    void ParseParam(const wchar_t* param, BOOL isFlag, BOOL isLast) override;

    // A copy of argument index; empty outside 0 to 9.
    CString GetArg(int index) const;
    // Stores text in the first empty one of arguments 1 to 9; dropped when
    // all nine hold text.
    void AddArg(const wchar_t* text);

    // The consecutive non-empty arguments from argument 0.
    int CountLeadingArgs() const;

private:
    CString extraArgs[kArgumentCount];  // the tenth is never filled
};
