// Internal device-control requests of the USB bus: a client driver sends them
// to its physical device object as IRP_MJ_INTERNAL_DEVICE_CONTROL with the
// arguments in Parameters.Others.
#pragma once

#include <wdm.h>

#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_GET_CONTROLLER_NAME 265

// Argument1 = the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1 = a ULONG that receives the USBD_PORT_* bits.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1 = a USB_HUB_NAME buffer, Argument2 = its length in bytes (the
// value itself, in the pointer-sized argument).
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_CONTROLLER_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "IOCTL_INTERNAL_USB_SUBMIT_URB");
static_assert(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013, "IOCTL_INTERNAL_USB_GET_PORT_STATUS");
static_assert(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME == 0x220424, "IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME");

#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// Reply of IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: ActualLength is the byte
// length of the name without its terminating NUL; HubName holds as much of
// the name as the buffer has room for, NUL-terminated when the NUL fits.
typedef struct _USB_HUB_NAME {
    ULONG ActualLength;
    WCHAR HubName[1];
} USB_HUB_NAME, *PUSB_HUB_NAME;
static_assert(offsetof(USB_HUB_NAME, HubName) == 4, "the name starts at 4");
