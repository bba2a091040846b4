// The instrument: one unit as a USB device. Stereo 24-bit audio each way on
// isochronous endpoints paced by the unit's own sample clock, MIDI both ways
// on bulk endpoints, one vendor request, and jacks that tests wire up.
//
// Interface plan (configuration 1):
//   0  playback: alternate 0 idle (no endpoints), 1 streaming with the
//      isochronous OUT endpoint 0x01
//   1  recording: alternate 0 idle, 1 streaming with the isochronous IN
//      endpoint 0x82
//   2  MIDI: alternates 0 and 1, each with bulk OUT 0x03 and bulk IN 0x84
// Audio frames are 6 bytes: two signed 24-bit little-endian samples, channel
// 0 first. The isochronous endpoints carry up to 120 % of the nominal frames
// per (micro)frame: 312 bytes per 1 ms at full speed, 42 bytes per 125 us at
// high speed for 44,100 Hz.
//
// The sample clock runs at the nominal rate times (1 + drift / 10^6) against
// machine time, so an IN packet carries as many frames as the clock produced
// during its (micro)frame: 44 or 45 per millisecond at 44,100 Hz. OUT packets
// are consumed exactly as sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zx/midi_jack.h"
#include "zx/usb_device.h"

namespace zx::hardware {

struct Frame {
    int32_t left = 0;   // 24-bit signed
    int32_t right = 0;  // 24-bit signed
    bool operator==(const Frame&) const = default;
};

using Generator = std::function<Frame(uint64_t index)>;

class Instrument final : public zx::usb::Device {
public:
    static constexpr uint8_t kPlaybackEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static constexpr uint8_t kMidiOutEndpoint = 0x03;
    static constexpr uint8_t kMidiInEndpoint = 0x84;
    static constexpr uint8_t kVendorRequest = 2;
    static constexpr uint32_t kBytesPerFrame = 6;

    struct Options {
        bool highSpeedCapable = true;
        uint32_t sampleRate = 44100;
        uint16_t vendorId = 0x5A58;
        uint16_t productId = 0x7394;
        std::u16string serialNumber = u"0001";
        // Bytes of a vendor-specific descriptor placed after the
        // configuration descriptor's header (0: none), to make the
        // configuration descriptor longer.
        uint16_t vendorDescriptorBytes = 0;
        // A hostile unit's descriptors: when set, every descriptor the unit
        // is asked for passes through it, the unit's own reply in `bytes`
        // (empty: the unit stalls the request); what it leaves there is
        // sent, any bytes of any length, and left empty the request stalls.
        // It runs under the unit's lock and must not call the unit.
        std::function<void(uint8_t type, uint8_t index, std::vector<uint8_t>* bytes)> descriptorScript;
    };

    Instrument();
    explicit Instrument(const Options& options);
    ~Instrument() override;

    // Descriptors as the unit reports them.
    std::vector<uint8_t> DeviceDescriptor() const;
    std::vector<uint8_t> ConfigurationDescriptor(zx::usb::Speed speed) const;

    // The sample clock.
    void SetDriftPpm(double ppm);  // takes effect from now on
    double DriftPpm() const;
    // Frames the clock produced from machine time 0 (100 ns) until `time`.
    uint64_t ClockFrames(uint64_t time) const;

    // Jacks. The input is silent until wired.
    void LoopOutputToInput(uint32_t delayFrames);  // the unit's internal delay
    void SetInputGenerator(Generator generator);
    static Generator Sine(double hertz, double amplitude, uint32_t sampleRate);  // amplitude of full scale
    static Generator Ramp();  // left = index, right = -index (24-bit wrap)
    void SetOutputRecorder(bool on);
    std::vector<Frame> RecordedOutput() const;
    void ClearRecordedOutput();
    uint64_t FramesConsumed() const;  // OUT frames taken
    uint64_t FramesProduced() const;  // IN frames handed to the host

    // The MIDI OUT endpoint decodes the event packets it receives into MIDI
    // bytes for the MIDI OUT jack: a recorder, or a cable looped to the MIDI
    // IN jack. Bytes at the MIDI IN jack become event packets on cable 0 for
    // the IN endpoint once whole, arriving at the pace of a MIDI cable or as
    // fast as the bus takes them (the default).
    enum class MidiOutWiring { Recorder, LoopToMidiIn };
    void SetMidiOut(MidiOutWiring wiring);
    void SetMidiPace(MidiPace pace);
    std::vector<uint8_t> RecordedMidiOut() const;       // USB-MIDI event packets received
    std::vector<uint8_t> RecordedMidiOutBytes() const;  // the MIDI bytes they carried
    void ClearRecordedMidiOut();
    // USB-MIDI event packets for the IN endpoint as they stand (past the jack).
    void SendMidiIn(const std::vector<uint8_t>& packets);
    // MIDI bytes put on the cable into the MIDI IN jack.
    void SendMidiInBytes(const std::vector<uint8_t>& bytes);

    // Vendor requests received (any request of vendor type is recorded; the
    // unit answers bRequest 2 without data and stalls the others).
    struct VendorRequest {
        zx::usb::SetupPacket setup;
        std::vector<uint8_t> data;
    };
    std::vector<VendorRequest> VendorRequests() const;

    // Called with every control request the unit receives, before it
    // answers, on the thread that carries the transfer (the unit's lock is
    // not held): a bus analyser's view of the control pipe.
    void ObserveControl(std::function<void(const zx::usb::SetupPacket&)> observer);

    int Configuration() const;
    int AlternateSetting(int interfaceNumber) const;
    bool IsAttached() const;

    // Faults.
    void StallEndpoint(uint8_t endpointAddress);  // halted until CLEAR_FEATURE(ENDPOINT_HALT)
    void StallVendorRequests(bool stall);
    // The next `count` packets on the endpoint fail (UINT32_MAX: all).
    void FailPackets(uint8_t endpointAddress, uint32_t count,
                     zx::usb::Handshake how = zx::usb::Handshake::NoResponse);
    // The next `count` IN packets that get through carry only `frames` frames
    // (UINT32_MAX: all).
    void ShortenPackets(uint32_t count, uint32_t frames);
    // The next `count` reads of a descriptor type are stalled (UINT32_MAX: all).
    void RefuseDescriptor(uint8_t descriptorType, uint32_t count = UINT32_MAX);
    // A hostile unit's capture packets: while a script is set, it answers
    // every capture packet the unit would send (the bytes it writes, a
    // length up to the host's capacity, any handshake); when it returns
    // false the unit sends its own. It runs under the unit's lock and must
    // not call the unit.
    using PacketScript = std::function<bool(uint8_t* data, uint32_t capacity, zx::usb::Answer* answer)>;
    void SetCapturePacketScript(PacketScript script);
    void DropOffBus();

    // zx::usb::Device
    bool SupportsHighSpeed() const override { return options_.highSpeedCapable; }
    void Attached(zx::usb::DeviceLink* link, zx::usb::Speed speed) override;
    zx::usb::Answer Control(const zx::usb::SetupPacket& setup, uint8_t* data) override;
    zx::usb::Answer IsochronousOut(uint8_t endpointAddress, const zx::usb::BusSlot& slot, const uint8_t* data,
                                   uint32_t length) override;
    zx::usb::Answer IsochronousIn(uint8_t endpointAddress, const zx::usb::BusSlot& slot, uint8_t* data,
                                  uint32_t capacity) override;
    zx::usb::Answer BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) override;
    zx::usb::Answer BulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t capacity) override;

private:
    enum class Input { Silence, Loopback, Generator };
    struct PacketFault {
        uint8_t endpoint = 0;
        uint32_t count = 0;
        zx::usb::Handshake how = zx::usb::Handshake::NoResponse;
    };

    uint32_t IsoMaxPacket(zx::usb::Speed speed) const;
    uint32_t BulkMaxPacket(zx::usb::Speed speed) const;
    std::vector<uint8_t> StringDescriptor(uint8_t index) const;
    bool TakePacketFault(uint8_t endpoint, zx::usb::Handshake* how);
    bool IsHalted(uint8_t endpoint) const;
    void ResetLoop();
    zx::usb::Answer Standard(const zx::usb::SetupPacket& setup, uint8_t* data);

    Options options_;
    mutable std::mutex lock_;
    std::function<void(const zx::usb::SetupPacket&)> controlObserver_;
    PacketScript captureScript_;
    zx::usb::DeviceLink* link_ = nullptr;
    zx::usb::Speed speed_ = zx::usb::Speed::Full;
    int configuration_ = 0;
    int alternate_[3] = {0, 0, 0};
    std::vector<uint8_t> halted_;

    // Clock: frames(t) = anchorFrames + (t - anchorTime) * rate * (10^9 + drift ppb) / 10^16.
    int64_t driftPpb_ = 0;
    uint64_t anchorTime_ = 0;
    uint64_t anchorFrames_ = 0;

    Input input_ = Input::Silence;
    Generator generator_;
    uint32_t loopDelay_ = 0;
    // The loop's frames as they went out, in a byte ring that grows when it
    // must: streaming moves them in whole packets.
    class ByteRing {
    public:
        void Assign(size_t zeroBytes);
        void Push(const uint8_t* bytes, size_t n);
        // Takes up to n bytes into out (null: discards them); returns how many.
        size_t Pop(uint8_t* out, size_t n);
        size_t Size() const { return size_; }

    private:
        std::vector<uint8_t> bytes_;
        size_t head_ = 0;
        size_t size_ = 0;
    };
    ByteRing loop_;
    bool recordOutput_ = false;
    std::vector<Frame> recorded_;
    uint64_t consumed_ = 0;
    uint64_t produced_ = 0;

    MidiOutWiring midiOut_ = MidiOutWiring::Recorder;
    std::vector<uint8_t> midiRecorded_;
    std::vector<uint8_t> midiRecordedBytes_;
    std::deque<uint8_t> midiIn_;  // event packets waiting for the IN endpoint
    MidiInJack midiJack_;
    // A pending clock callback that tells the bus when the next byte on the
    // cable has arrived.
    void WakeMidiInAt(uint64_t time);
    uint64_t midiWakeId_ = 0;
    uint64_t midiWakeAt_ = 0;
    std::shared_ptr<Instrument*> alive_ = std::make_shared<Instrument*>(this);

    std::vector<VendorRequest> vendorRequests_;
    bool stallVendor_ = false;
    std::vector<PacketFault> packetFaults_;
    uint32_t shortenCount_ = 0;
    uint32_t shortenFrames_ = 0;
    uint8_t refuseType_ = 0;
    uint32_t refuseCount_ = 0;
};

}  // namespace zx::hardware
