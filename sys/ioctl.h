// Private request codes of the control device. Every code is built like the
// system's CTL_CODE on device type FILE_DEVICE_UNKNOWN with FILE_ANY_ACCESS;
// user-mode components include this header.
#pragma once

#include <ntdef.h>

#define KXWM_CTL_CODE(function, method) (((0x22u) << 16) | ((0u) << 14) | ((function) << 2) | (method))

// Codes that the router answers itself: success, nothing read or written.
#define IOCTL_NOP_1 0x222230u
#define IOCTL_NOP_2 0x222234u
#define IOCTL_NOP_3 0x222238u
#define IOCTL_NOP_4 0x22223Cu
#define IOCTL_NOP_5 0x222240u

static_assert(IOCTL_NOP_1 == KXWM_CTL_CODE(0x88C, 0), "request code layout");
