// The device side of the simulated USB bus: what a USB device (the
// instrument of hardware/) implements, and the link its port gives it. The
// bus drives every transaction: control requests on the default pipe,
// isochronous packets once per (micro)frame, bulk packets while a transfer
// waits. Device code never sees IRPs or URBs.
#pragma once

#include <cstdint>

namespace zx::usb {

enum class Speed { Full, High };

struct SetupPacket {
    uint8_t requestType = 0;  // bmRequestType: direction, type, recipient
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;  // of the data stage
    bool operator==(const SetupPacket&) const = default;
};

// How the device answers one transaction.
enum class Handshake {
    Ack,         // data taken or given
    Nak,         // not ready (bulk): the host retries in a later frame
    Stall,       // the endpoint (or the request) is halted
    NoResponse,  // nothing came back: the packet is lost
    Corrupt,     // the packet arrived damaged (CRC error)
};

struct Answer {
    Handshake handshake = Handshake::Ack;
    uint32_t length = 0;  // bytes of the data stage or packet that moved
};

// When an isochronous packet travels: the bus's 1 ms frame number, the
// microframe in it (0 at full speed), and the machine-time interval of the
// (micro)frame in 100 ns units.
struct BusSlot {
    uint32_t frame = 0;
    uint32_t microframe = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};

// What the port offers the device attached to it.
class DeviceLink {
public:
    // Bulk IN data waits on the endpoint: a pending IN transfer is served at
    // the end of the current frame.
    virtual void InDataReady(uint8_t endpointAddress) = 0;
    // The device drops off the bus (as if the cable were pulled).
    virtual void Disconnect() = 0;

protected:
    ~DeviceLink() = default;
};

class Device {
public:
    virtual ~Device() = default;

    virtual bool SupportsHighSpeed() const = 0;
    // The port reset the device and it now runs at this speed (link non-null),
    // or it left the bus (link null).
    virtual void Attached(DeviceLink* link, Speed speed) = 0;

    // A control transfer on the default pipe. For a device-to-host request
    // the device writes at most setup.length bytes into data; for
    // host-to-device, data holds setup.length bytes. The answer's length is
    // the data stage's length.
    virtual Answer Control(const SetupPacket& setup, uint8_t* data) = 0;

    // One isochronous packet. OUT: the device takes `length` bytes. IN: the
    // device writes at most `capacity` bytes.
    virtual Answer IsochronousOut(uint8_t endpointAddress, const BusSlot& slot, const uint8_t* data,
                                  uint32_t length) = 0;
    virtual Answer IsochronousIn(uint8_t endpointAddress, const BusSlot& slot, uint8_t* data, uint32_t capacity) = 0;

    // One bulk packet (at most the endpoint's maximum packet size).
    virtual Answer BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) = 0;
    virtual Answer BulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t capacity) = 0;
};

}  // namespace zx::usb
