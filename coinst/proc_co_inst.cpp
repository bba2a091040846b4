// The co-installer's entry point. Only the install function is read; the
// answer is NO_ERROR for every one, so a registration that failed never
// stops the device's installation, and no post-processing is asked for:
// device installation calls it once per install function, before the
// function's default handling.
#include <windows.h>

#include <setupapi.h>

#include "co_installer.h"

extern "C" DWORD WINAPI ProcCoInst(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PCOINSTALLER_CONTEXT_DATA Context) {
    CCoInstaller installer;
    switch (InstallFunction) {
    case DIF_INSTALLDEVICE: installer.RegisterAsioDrivers(); break;
    case DIF_REMOVE: installer.UnregisterAsioDrivers(); break;
    default: break;
    }
    return NO_ERROR;
}
