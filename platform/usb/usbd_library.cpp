// The USBD library routines: descriptor parsing and the select-configuration
// request builders. The URBs come from tracked non-paged pool, so a driver
// that does not free them is reported at unload like any other leak.
#include <usbdi.h>
#include <usbdlib.h>

#include <vector>

namespace {

// Walks a configuration descriptor set by the length byte of each descriptor and turns the
// interfaces found into a select-configuration URB. The interface searches are built on
// USBD_ParseDescriptors, which does the bounds checks, and resume just behind the last match.
// USBD_CreateConfigurationRequest gathers an interface list through them and hands it to
// USBD_CreateConfigurationRequestEx, which sizes, allocates and fills the URB. No state is kept
// between calls; the returned URB belongs to the caller, who has to free it.
constexpr ULONG kUsbdTag = 'DBSU';  // shows as "USBD"

// One past the last byte of the whole set, since wTotalLength counts the configuration descriptor
// and everything behind it.
const UCHAR* EndOf(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    return reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
}

}  // namespace

// The descriptor at StartPosition is itself a candidate, so a caller that wants the next match
// passes the last one plus its bLength. With a 9-byte configuration and a 9-byte interface
// descriptor (TotalLength 18), a search for interfaces from 0 steps to 9 and returns it; a search
// from 18 finds no room for a header and returns null.
EXTERN_C PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                            PVOID StartPosition, LONG DescriptorType) {
    auto* p = static_cast<UCHAR*>(StartPosition);
    UCHAR* end = static_cast<UCHAR*>(DescriptorBuffer) + TotalLength;
    if (p < static_cast<UCHAR*>(DescriptorBuffer)) return nullptr;
    // A descriptor of length 0 or one that runs past the end stops the walk:
    // a broken descriptor set must not send the parser out of the buffer.
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        // Length 1 is refused too, as it cannot hold the length and type bytes. A returned
        // descriptor therefore lies wholly inside the buffer, for its full bLength.
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + common->bLength > end) return nullptr;
        if (DescriptorType == -1 || common->bDescriptorType == DescriptorType) return common;
        p += common->bLength;
    }
    return nullptr;
}

// Each criterion of -1 matches anything; the others must all match. A null StartPosition starts at
// the configuration descriptor.
EXTERN_C PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (!ConfigurationDescriptor) return nullptr;
    PVOID position = StartPosition ? StartPosition : ConfigurationDescriptor;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(
            ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength, position, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!found) return nullptr;
        auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        // The length test comes first because the fields after it are only there in a full-sized
        // descriptor. A shorter one is passed over and the search goes on.
        if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (InterfaceNumber == -1 || interface->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || interface->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || interface->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || interface->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || interface->bInterfaceProtocol == InterfaceProtocol))
            return interface;
        position = reinterpret_cast<UCHAR*>(found) + found->bLength;
    }
}

// Searches from the top on every call. The UCHAR arguments widen to 0..255, so neither can turn
// into the -1 wildcard.
EXTERN_C PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                               AlternateSetting, -1, -1, -1);
}

// Takes two passes over the list, which ends at the entry with a null InterfaceDescriptor: one to
// count, one to fill. Each entry's Interface is then set to its block inside the URB, so those
// pointers die with the URB. When null is returned the entries are unchanged.
EXTERN_C PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                      PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
    ULONG interfaces = 0;
    ULONG pipes = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; entry++) {
        interfaces++;
        pipes += entry->InterfaceDescriptor->bNumEndpoints;
    }
    if (interfaces == 0) return nullptr;
    // Pipes are summed over all interfaces: two interfaces with 0 and 3 endpoints give interfaces
    // = 2 and pipes = 3.
    const size_t size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; entry++) {
        const UCHAR endpoints = entry->InterfaceDescriptor->bNumEndpoints;
        // Blocks differ in size with their pipe count, so Length is also the step to the next
        // block at the end of this loop.
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
        info->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = endpoints;
        for (UCHAR i = 0; i < endpoints; i++) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        entry->Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(info) + info->Length);
    }
    return urb;
}

// Picks alternate setting 0 of each interface number. Interface 0, interface 1 and interface 1
// alternate 1 give a list of two entries.
EXTERN_C PURB NTAPI USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                    PUSHORT Siz) {
    // Cleared first, so that every failure leaves a size of 0.
    if (Siz) *Siz = 0;
    if (!ConfigurationDescriptor) return nullptr;
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    std::vector<UCHAR> seen;
    PVOID position = ConfigurationDescriptor;
    while (PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(
               ConfigurationDescriptor, position, -1, 0, -1, -1, -1)) {
        bool known = false;
        for (UCHAR n : seen) known = known || n == interface->bInterfaceNumber;
        // If an interface number turns up twice with setting 0, the first descriptor wins.
        if (!known) {
            seen.push_back(interface->bInterfaceNumber);
            list.push_back({interface, nullptr});
        }
        position = reinterpret_cast<UCHAR*>(interface) + interface->bLength;
        if (reinterpret_cast<const UCHAR*>(position) >= EndOf(ConfigurationDescriptor)) break;
    }
    // The terminator the Ex routine stops at. If no interface was found it is the only entry, and
    // the result is null.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list.data());
    if (urb && Siz) *Siz = urb->UrbHeader.Length;
    return urb;
}

EXTERN_C VOID NTAPI USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (!VersionInformation) return;
    VersionInformation->USBDI_Version = USBDI_VERSION;
    VersionInformation->Supported_USB_Version = 0x0200;
}
