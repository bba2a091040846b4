#include <stdio.h>

#include "width/width.h"

void FormatControlPanelCommand(char* buffer, size_t size) {
    snprintf(buffer, size, "%s DrvConfig %d", "Kxdp7394.dat", 0);
}
