// The settings program's application object: the command-line rule, the
// single-instance rule, and the one modal settings dialog. InitInstance
// answers FALSE in every case, so the program ends when it returns.
#pragma once

#include <afxwin.h>

class CDrvPropApp : public CWinApp {
public:
    CDrvPropApp();
    ~CDrvPropApp() override;

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};
