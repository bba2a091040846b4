// The USB driver interface for client drivers: the URBs and USBD values of
// usb.h and the bus's internal device-control requests.
#pragma once

#include "usb.h"
#include "usbioctl.h"

#define USBDI_VERSION 0x00000600
