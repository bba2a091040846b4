// The USBD library routines on the instrument's configuration descriptor.
#include <gtest/gtest.h>
#include <usbdi.h>
#include <usbdlib.h>

#include "zx/instrument.h"
#include "zx/pool.h"

namespace {

std::vector<uint8_t> Descriptor(uint16_t padding) {
    zx::hardware::Instrument::Options options;
    options.vendorDescriptorBytes = padding;
    return zx::hardware::Instrument(options).ConfigurationDescriptor(zx::usb::Speed::Full);
}

TEST(UsbdLibrary, ParseFindsEachSettingPastForeignDescriptors) {
    std::vector<uint8_t> bytes = Descriptor(40);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    struct Case {
        UCHAR number, alternate, endpoints;
    };
    for (Case c : {Case{0, 0, 0}, Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 0, 2}, Case{2, 1, 2}}) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptor(config, c.number, c.alternate);
        ASSERT_NE(d, nullptr) << int(c.number) << "/" << int(c.alternate);
        EXPECT_EQ(d->bInterfaceNumber, c.number);
        EXPECT_EQ(d->bAlternateSetting, c.alternate);
        EXPECT_EQ(d->bNumEndpoints, c.endpoints);
    }
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(config, 1, 2), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(config, 3, 0), nullptr);
}

TEST(UsbdLibrary, ParseStopsAtABrokenDescriptor) {
    std::vector<uint8_t> bytes = Descriptor(0);
    bytes[9] = 0;  // the first interface descriptor claims length 0
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(config, 2, 0), nullptr);
}

TEST(UsbdLibrary, CreateConfigurationRequestCoversEveryInterfaceAtSettingZero) {
    std::vector<uint8_t> bytes = Descriptor(0);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    const uint64_t since = zx::pool::NextSequence();
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(config, &size);
    ASSERT_NE(urb, nullptr);
    // Three interfaces, two pipes in all: 40 + 24 per interface + 24 per pipe.
    EXPECT_EQ(size, 40 + 3 * 24 + 2 * 24);
    EXPECT_EQ(urb->UrbHeader.Length, size);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (UCHAR n = 0; n < 3; n++) {
        EXPECT_EQ(info->InterfaceNumber, n);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(n == 2 ? 2 : 0));
        for (ULONG p = 0; p < info->NumberOfPipes; p++)
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(info) + info->Length);
    }
    // From tracked pool, so the driver's ExFreePool balances it.
    ASSERT_EQ(zx::pool::Outstanding(since).size(), 1u);
    ExFreePool(urb);
    EXPECT_TRUE(zx::pool::Outstanding(since).empty());
}

TEST(UsbdLibrary, CreateConfigurationRequestExPointsTheListAtItsInterfaces) {
    std::vector<uint8_t> bytes = Descriptor(0);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptor(config, 2, 1), nullptr},
                                        {USBD_ParseConfigurationDescriptor(config, 0, 1), nullptr},
                                        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3));
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(list[1].Interface), reinterpret_cast<UCHAR*>(list[0].Interface) + 72);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 0);
    ExFreePool(urb);
}

}  // namespace
