/*
 * Sorts the command line into one list of plain arguments: the framework's file name is filled
 * first, then the extra strings in order, and GetArg reads both as one sequence.
 */
#include "command_args.h"

CCmdArg::~CCmdArg() = default;

void CCmdArg::ParseParam(const char* param, BOOL isFlag, BOOL isLast) {
    const CString wide(param);
    ParseParam(wide.GetString(), isFlag, isLast);
}

void CCmdArg::ParseParam(const wchar_t* param, BOOL isFlag, BOOL isLast) {
    if (isFlag) ParseParamFlag(param);
    else if (m_strFileName.IsEmpty()) ParseParamNotFlag(param);
    else AddArg(param);
    ParseLast(isLast);
}

CString CCmdArg::GetArg(int index) const {
    if (index == 0) return m_strFileName;
    if (index >= 1 && index < kArgumentCount) return extraArgs[index - 1];
    return CString();
}

void CCmdArg::AddArg(const wchar_t* text) {
    // The loop stops before the last array element, matching GetArg, which reaches only index 9
    // and so extraArgs[8].
    for (int i = 0; i < kArgumentCount - 1; ++i) {
        if (extraArgs[i].IsEmpty()) {
            extraArgs[i] = text;
            return;
        }
    }
}

int CCmdArg::CountLeadingArgs() const {
    int count = 0;
    while (count < kArgumentCount && !GetArg(count).IsEmpty()) ++count;
    return count;
}
