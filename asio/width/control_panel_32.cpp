#include <stdio.h>

#include "width/width.h"

// The 64-bit settings program is started through a launcher outside the
// package, which gets the program's file name and arguments.
void FormatControlPanelCommand(char* buffer, size_t size) {
    snprintf(buffer, size, "%s %s DrvConfig %d", "Kxah7394.dat", "Kxdp7394.dat", 0);
}
