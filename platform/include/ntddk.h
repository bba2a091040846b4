// The kernel-mode interface of the platform, as drivers that include the DDK
// header see it.
#pragma once

#include "wdm.h"
