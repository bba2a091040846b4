#include "zx/instrument.h"

#include <usb.h>

#include <algorithm>
#include <cmath>

#include "zx/clock.h"

namespace zx::hardware {

using zx::usb::Answer;
using zx::usb::Handshake;
using zx::usb::SetupPacket;
using zx::usb::Speed;

namespace {

constexpr uint8_t kInterfaceCount = 3;
constexpr uint8_t kVendorClass = 0xFF;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Interface(std::vector<uint8_t>& out, uint8_t number, uint8_t alternate, uint8_t endpoints) {
    out.insert(out.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, kVendorClass, 0, 0, 0});
}

void Endpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    out.insert(out.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes});
    Put16(out, maxPacket);
    out.push_back(interval);
}

int32_t Sample24(const uint8_t* p) {
    int32_t v = int32_t(p[0]) | int32_t(p[1]) << 8 | int32_t(p[2]) << 16;
    return v & 0x800000 ? v - 0x1000000 : v;
}

void Put24(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}

int32_t Wrap24(int64_t v) {
    int64_t w = v & 0xFFFFFF;
    return int32_t(w & 0x800000 ? w - 0x1000000 : w);
}

}  // namespace

Instrument::Instrument() : Instrument(Options{}) {}
Instrument::Instrument(const Options& options) : options_(options) {}

Instrument::~Instrument() {
    std::lock_guard<std::mutex> guard(lock_);
    if (midiWakeId_) zx::clock::Cancel(midiWakeId_);
}

// ---------------------------------------------------------------------------
// Descriptors

uint32_t Instrument::IsoMaxPacket(Speed speed) const {
    // 20 % headroom over the nominal frames per millisecond, one packet per
    // microframe at high speed.
    const uint32_t perMs = options_.sampleRate / 1000 * 12 / 10;
    const uint32_t frames = speed == Speed::High ? (perMs + 7) / 8 : perMs;
    return frames * kBytesPerFrame;
}

uint32_t Instrument::BulkMaxPacket(Speed speed) const { return speed == Speed::High ? 512 : 64; }

std::vector<uint8_t> Instrument::DeviceDescriptor() const {
    const uint16_t bcdUsb = options_.highSpeedCapable ? 0x0200 : 0x0110;
    const uint8_t d[18] = {
        18, USB_DEVICE_DESCRIPTOR_TYPE, uint8_t(bcdUsb), uint8_t(bcdUsb >> 8),
        0, 0, 0, 64,  // class per interface; 64-byte default pipe
        uint8_t(options_.vendorId), uint8_t(options_.vendorId >> 8),
        uint8_t(options_.productId), uint8_t(options_.productId >> 8),
        0x00, 0x01,  // device release 1.00
        1, 2, 3, 1,  // manufacturer, product, serial number strings; one configuration
    };
    return std::vector<uint8_t>(d, d + sizeof(d));
}

std::vector<uint8_t> Instrument::ConfigurationDescriptor(Speed speed) const {
    std::vector<uint8_t> c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, kInterfaceCount, 1, 0,
                              USB_CONFIG_BUS_POWERED, 250};
    if (options_.vendorDescriptorBytes >= 2) {
        c.push_back(uint8_t(std::min<uint16_t>(options_.vendorDescriptorBytes, 255)));
        c.push_back(0x41);  // vendor-specific descriptor type
        for (int i = 2; i < std::min<int>(options_.vendorDescriptorBytes, 255); i++) c.push_back(uint8_t(i));
    }
    const auto iso = uint16_t(IsoMaxPacket(speed));
    const auto bulk = uint16_t(BulkMaxPacket(speed));
    constexpr uint8_t kIsoAsync = USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04;
    Interface(c, 0, 0, 0);
    Interface(c, 0, 1, 1);
    Endpoint(c, kPlaybackEndpoint, kIsoAsync, iso, 1);
    Interface(c, 1, 0, 0);
    Interface(c, 1, 1, 1);
    Endpoint(c, kCaptureEndpoint, kIsoAsync, iso, 1);
    for (uint8_t alternate = 0; alternate < 2; alternate++) {
        Interface(c, 2, alternate, 2);
        Endpoint(c, kMidiOutEndpoint, USB_ENDPOINT_TYPE_BULK, bulk, 0);
        Endpoint(c, kMidiInEndpoint, USB_ENDPOINT_TYPE_BULK, bulk, 0);
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

std::vector<uint8_t> Instrument::StringDescriptor(uint8_t index) const {
    std::u16string text;
    switch (index) {
    case 0: return {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
    case 1: text = u"Zentora"; break;
    case 2: text = u"Zentora XL"; break;
    case 3: text = options_.serialNumber; break;
    default: return {};
    }
    std::vector<uint8_t> s = {uint8_t(2 + text.size() * 2), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t ch : text) Put16(s, uint16_t(ch));
    return s;
}

// ---------------------------------------------------------------------------
// Clock

void Instrument::SetDriftPpm(double ppm) {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t now = zx::clock::Now();
    const unsigned __int128 elapsed = now - anchorTime_;
    anchorFrames_ += uint64_t(elapsed * options_.sampleRate * uint64_t(1000000000 + driftPpb_) /
                              (unsigned __int128)(10000000000000000ull));
    anchorTime_ = now;
    driftPpb_ = std::llround(ppm * 1000.0);
}

double Instrument::DriftPpm() const {
    std::lock_guard<std::mutex> guard(lock_);
    return double(driftPpb_) / 1000.0;
}

uint64_t Instrument::ClockFrames(uint64_t time) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (time < anchorTime_) time = anchorTime_;
    const unsigned __int128 elapsed = time - anchorTime_;
    return anchorFrames_ + uint64_t(elapsed * options_.sampleRate * uint64_t(1000000000 + driftPpb_) /
                                    (unsigned __int128)(10000000000000000ull));
}

// ---------------------------------------------------------------------------
// Jacks

void Instrument::LoopOutputToInput(uint32_t delayFrames) {
    std::lock_guard<std::mutex> guard(lock_);
    input_ = Input::Loopback;
    loopDelay_ = delayFrames;
    ResetLoop();
}

void Instrument::ResetLoop() { loop_.Assign(size_t(loopDelay_) * kBytesPerFrame); }

void Instrument::ByteRing::Assign(size_t zeroBytes) {
    head_ = 0;
    size_ = 0;
    std::fill(bytes_.begin(), bytes_.end(), 0);
    if (bytes_.size() < zeroBytes) bytes_.assign(zeroBytes, 0);
    size_ = zeroBytes;
}

void Instrument::ByteRing::Push(const uint8_t* bytes, size_t n) {
    if (size_ + n > bytes_.size()) {
        // Grow: the content moves to the front of a larger ring.
        std::vector<uint8_t> grown(std::max<size_t>(2 * bytes_.size(), size_ + n + 4096));
        const size_t kept = size_;
        Pop(grown.data(), kept);
        bytes_.swap(grown);
        head_ = 0;
        size_ = kept;
    }
    size_t tail = (head_ + size_) % bytes_.size();
    const size_t first = std::min(n, bytes_.size() - tail);
    std::copy(bytes, bytes + first, bytes_.begin() + tail);
    std::copy(bytes + first, bytes + n, bytes_.begin());
    size_ += n;
}

size_t Instrument::ByteRing::Pop(uint8_t* out, size_t n) {
    n = std::min(n, size_);
    const size_t first = std::min(n, bytes_.size() - head_);
    if (out) {
        std::copy(bytes_.begin() + head_, bytes_.begin() + head_ + first, out);
        std::copy(bytes_.begin(), bytes_.begin() + (n - first), out + first);
    }
    head_ = n ? (head_ + n) % bytes_.size() : head_;
    size_ -= n;
    return n;
}

void Instrument::SetInputGenerator(Generator generator) {
    std::lock_guard<std::mutex> guard(lock_);
    generator_ = std::move(generator);
    input_ = generator_ ? Input::Generator : Input::Silence;
}

Generator Instrument::Sine(double hertz, double amplitude, uint32_t sampleRate) {
    return [=](uint64_t index) {
        const double phase = 2.0 * M_PI * hertz * double(index) / double(sampleRate);
        const auto v = int32_t(std::lround(std::sin(phase) * amplitude * 8388607.0));
        return Frame{v, v};
    };
}

Generator Instrument::Ramp() {
    return [](uint64_t index) { return Frame{Wrap24(int64_t(index)), Wrap24(-int64_t(index))}; };
}

void Instrument::SetOutputRecorder(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    recordOutput_ = on;
}

std::vector<Frame> Instrument::RecordedOutput() const {
    std::lock_guard<std::mutex> guard(lock_);
    return recorded_;
}

void Instrument::ClearRecordedOutput() {
    std::lock_guard<std::mutex> guard(lock_);
    recorded_.clear();
}

uint64_t Instrument::FramesConsumed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return consumed_;
}

uint64_t Instrument::FramesProduced() const {
    std::lock_guard<std::mutex> guard(lock_);
    return produced_;
}

void Instrument::SetMidiOut(MidiOutWiring wiring) {
    std::lock_guard<std::mutex> guard(lock_);
    midiOut_ = wiring;
}

void Instrument::SetMidiPace(MidiPace pace) {
    std::lock_guard<std::mutex> guard(lock_);
    midiJack_.SetPace(pace);
}

std::vector<uint8_t> Instrument::RecordedMidiOut() const {
    std::lock_guard<std::mutex> guard(lock_);
    return midiRecorded_;
}

std::vector<uint8_t> Instrument::RecordedMidiOutBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return midiRecordedBytes_;
}

void Instrument::ClearRecordedMidiOut() {
    std::lock_guard<std::mutex> guard(lock_);
    midiRecorded_.clear();
    midiRecordedBytes_.clear();
}

void Instrument::SendMidiInBytes(const std::vector<uint8_t>& bytes) {
    zx::usb::DeviceLink* link;
    {
        std::lock_guard<std::mutex> guard(lock_);
        midiJack_.Receive(bytes.data(), bytes.size(), zx::clock::Now());
        link = link_;
    }
    if (link) link->InDataReady(kMidiInEndpoint);
}

void Instrument::WakeMidiInAt(uint64_t time) {
    // Lock held.
    if (midiWakeId_ && midiWakeAt_ <= time) return;
    if (midiWakeId_) zx::clock::Cancel(midiWakeId_);
    std::weak_ptr<Instrument*> alive = alive_;
    midiWakeAt_ = time;
    midiWakeId_ = zx::clock::Schedule(time, [alive] {
        auto self = alive.lock();
        if (!self) return;
        Instrument* unit = *self;
        zx::usb::DeviceLink* link;
        {
            std::lock_guard<std::mutex> guard(unit->lock_);
            unit->midiWakeId_ = 0;
            link = unit->link_;
        }
        if (link) link->InDataReady(kMidiInEndpoint);
    });
}

void Instrument::SendMidiIn(const std::vector<uint8_t>& packets) {
    zx::usb::DeviceLink* link;
    {
        std::lock_guard<std::mutex> guard(lock_);
        midiIn_.insert(midiIn_.end(), packets.begin(), packets.end());
        link = link_;
    }
    if (link) link->InDataReady(kMidiInEndpoint);
}

std::vector<Instrument::VendorRequest> Instrument::VendorRequests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return vendorRequests_;
}

int Instrument::Configuration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return configuration_;
}

int Instrument::AlternateSetting(int interfaceNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    return interfaceNumber >= 0 && interfaceNumber < kInterfaceCount ? alternate_[interfaceNumber] : -1;
}

bool Instrument::IsAttached() const {
    std::lock_guard<std::mutex> guard(lock_);
    return link_ != nullptr;
}

// ---------------------------------------------------------------------------
// Faults

void Instrument::StallEndpoint(uint8_t endpointAddress) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!IsHalted(endpointAddress)) halted_.push_back(endpointAddress);
}

void Instrument::StallVendorRequests(bool stall) {
    std::lock_guard<std::mutex> guard(lock_);
    stallVendor_ = stall;
}

void Instrument::FailPackets(uint8_t endpointAddress, uint32_t count, Handshake how) {
    std::lock_guard<std::mutex> guard(lock_);
    packetFaults_.push_back({endpointAddress, count, how});
}

void Instrument::ShortenPackets(uint32_t count, uint32_t frames) {
    std::lock_guard<std::mutex> guard(lock_);
    shortenCount_ = count;
    shortenFrames_ = frames;
}

void Instrument::RefuseDescriptor(uint8_t descriptorType, uint32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    refuseType_ = descriptorType;
    refuseCount_ = count;
}

void Instrument::DropOffBus() {
    zx::usb::DeviceLink* link;
    {
        std::lock_guard<std::mutex> guard(lock_);
        link = link_;
    }
    if (link) link->Disconnect();
}

bool Instrument::TakePacketFault(uint8_t endpoint, Handshake* how) {
    for (auto it = packetFaults_.begin(); it != packetFaults_.end(); ++it) {
        if (it->endpoint != endpoint || it->count == 0) continue;
        *how = it->how;
        if (it->count != UINT32_MAX && --it->count == 0) packetFaults_.erase(it);
        return true;
    }
    return false;
}

bool Instrument::IsHalted(uint8_t endpoint) const {
    return std::find(halted_.begin(), halted_.end(), endpoint) != halted_.end();
}

// ---------------------------------------------------------------------------
// The bus side

void Instrument::Attached(zx::usb::DeviceLink* link, Speed speed) {
    std::lock_guard<std::mutex> guard(lock_);
    link_ = link;
    speed_ = speed;
    // A bus reset (or leaving the bus) unconfigures the unit.
    configuration_ = 0;
    std::fill(std::begin(alternate_), std::end(alternate_), 0);
    halted_.clear();
    midiIn_.clear();
    midiJack_.Clear();
    ResetLoop();
}

void Instrument::ObserveControl(std::function<void(const SetupPacket&)> observer) {
    std::lock_guard<std::mutex> guard(lock_);
    controlObserver_ = std::move(observer);
}

Answer Instrument::Control(const SetupPacket& setup, uint8_t* data) {
    std::function<void(const SetupPacket&)> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observer = controlObserver_;
    }
    if (observer) observer(setup);
    std::lock_guard<std::mutex> guard(lock_);
    const uint8_t type = setup.requestType & 0x60;
    if (type == 0x40) {
        VendorRequest request{setup, {}};
        const bool out = !(setup.requestType & 0x80);
        if (out && data) request.data.assign(data, data + setup.length);
        vendorRequests_.push_back(std::move(request));
        // The unit's one request: host to device, to the device, no data.
        if (stallVendor_ || setup.requestType != 0x40 || setup.request != kVendorRequest || setup.length != 0)
            return {Handshake::Stall, 0};
        return {Handshake::Ack, 0};
    }
    if (type != 0) return {Handshake::Stall, 0};
    return Standard(setup, data);
}

Answer Instrument::Standard(const SetupPacket& setup, uint8_t* data) {
    const uint8_t recipient = setup.requestType & 0x1F;
    const bool in = setup.requestType & 0x80;
    auto reply = [&](const std::vector<uint8_t>& bytes) -> Answer {
        const uint32_t n = std::min<uint32_t>(uint32_t(bytes.size()), setup.length);
        if (n && data) std::copy(bytes.begin(), bytes.begin() + n, data);
        return {Handshake::Ack, n};
    };
    switch (setup.request) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        if (!in || recipient != 0) return {Handshake::Stall, 0};
        const uint8_t descriptorType = uint8_t(setup.value >> 8);
        const uint8_t index = uint8_t(setup.value);
        if (refuseType_ == descriptorType && refuseCount_ > 0) {
            if (refuseCount_ != UINT32_MAX) refuseCount_--;
            return {Handshake::Stall, 0};
        }
        std::vector<uint8_t> bytes;
        switch (descriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE: bytes = DeviceDescriptor(); break;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            if (index == 0) bytes = ConfigurationDescriptor(speed_);
            break;
        case USB_STRING_DESCRIPTOR_TYPE: bytes = StringDescriptor(index); break;
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE:
            if (options_.highSpeedCapable) {
                std::vector<uint8_t> d = DeviceDescriptor();
                bytes = {10, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, d[2], d[3], 0, 0, 0, 64, 1, 0};
            }
            break;
        case USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE:
            if (options_.highSpeedCapable) {
                bytes = ConfigurationDescriptor(speed_ == Speed::High ? Speed::Full : Speed::High);
                bytes[1] = USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE;
            }
            break;
        default: break;
        }
        if (options_.descriptorScript) options_.descriptorScript(descriptorType, index, &bytes);
        if (bytes.empty()) return {Handshake::Stall, 0};
        return reply(bytes);
    }
    case USB_REQUEST_SET_CONFIGURATION:
        if (setup.value > 1) return {Handshake::Stall, 0};
        configuration_ = setup.value;
        std::fill(std::begin(alternate_), std::end(alternate_), 0);
        halted_.clear();
        ResetLoop();
        return {Handshake::Ack, 0};
    case USB_REQUEST_GET_CONFIGURATION: return reply({uint8_t(configuration_)});
    case USB_REQUEST_SET_INTERFACE:
        if (configuration_ == 0 || setup.index >= kInterfaceCount || setup.value > 1) return {Handshake::Stall, 0};
        alternate_[setup.index] = setup.value;
        // Leaving or entering a streaming setting empties the unit's loop.
        if (setup.index < 2) ResetLoop();
        return {Handshake::Ack, 0};
    case USB_REQUEST_GET_INTERFACE:
        if (configuration_ == 0 || setup.index >= kInterfaceCount) return {Handshake::Stall, 0};
        return reply({uint8_t(alternate_[setup.index])});
    case USB_REQUEST_GET_STATUS:
        if (recipient == 2) return reply({uint8_t(IsHalted(uint8_t(setup.index)) ? 1 : 0), 0});
        return reply({0, 0});
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE:
        if (recipient == 2 && setup.value == USB_FEATURE_ENDPOINT_STALL) {
            const auto endpoint = uint8_t(setup.index);
            halted_.erase(std::remove(halted_.begin(), halted_.end(), endpoint), halted_.end());
            if (setup.request == USB_REQUEST_SET_FEATURE) halted_.push_back(endpoint);
            return {Handshake::Ack, 0};
        }
        return {Handshake::Stall, 0};
    default: return {Handshake::Stall, 0};
    }
}

Answer Instrument::IsochronousOut(uint8_t endpointAddress, const zx::usb::BusSlot&, const uint8_t* data,
                                  uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (endpointAddress != kPlaybackEndpoint || configuration_ == 0 || alternate_[0] != 1)
        return {Handshake::NoResponse, 0};
    Handshake how;
    if (TakePacketFault(endpointAddress, &how)) return {how, 0};
    const uint32_t frames = length / kBytesPerFrame;
    if (recordOutput_)
        for (uint32_t i = 0; i < frames; i++)
            recorded_.push_back(Frame{Sample24(data + i * kBytesPerFrame), Sample24(data + i * kBytesPerFrame + 3)});
    // The frames go round the loop as the bytes they are.
    if (input_ == Input::Loopback) loop_.Push(data, size_t(frames) * kBytesPerFrame);
    consumed_ += frames;
    return {Handshake::Ack, length};
}

Answer Instrument::IsochronousIn(uint8_t endpointAddress, const zx::usb::BusSlot& slot, uint8_t* data,
                                 uint32_t capacity) {
    // The clock decides how many frames the (micro)frame holds.
    const uint64_t frames = ClockFrames(slot.end) - ClockFrames(slot.start);
    std::lock_guard<std::mutex> guard(lock_);
    if (endpointAddress != kCaptureEndpoint || configuration_ == 0 || alternate_[1] != 1)
        return {Handshake::NoResponse, 0};
    Handshake how;
    const bool failed = TakePacketFault(endpointAddress, &how);
    uint64_t n = frames;
    if (shortenCount_ > 0 && !failed) {
        n = std::min<uint64_t>(n, shortenFrames_);
        if (shortenCount_ != UINT32_MAX) shortenCount_--;
    }
    n = std::min<uint64_t>(n, std::min(capacity, IsoMaxPacket(speed_)) / kBytesPerFrame);
    // The converter runs whether or not the packet gets through: lost frames
    // are lost.
    const size_t bytes = size_t(n) * kBytesPerFrame;
    if (input_ == Input::Loopback) {
        // An emptied loop gives silence.
        const size_t looped = loop_.Pop(failed ? nullptr : data, bytes);
        if (!failed) std::fill(data + looped, data + bytes, 0);
    } else {
        for (uint64_t i = 0; i < n; i++) {
            Frame f = input_ == Input::Generator ? generator_(produced_ + i) : Frame{};
            if (!failed) {
                Put24(data + i * kBytesPerFrame, f.left);
                Put24(data + i * kBytesPerFrame + 3, f.right);
            }
        }
    }
    produced_ += n;
    Answer scripted;
    if (captureScript_ && captureScript_(data, capacity, &scripted)) {
        scripted.length = std::min(scripted.length, capacity);
        return scripted;
    }
    if (failed) return {how, 0};
    return {Handshake::Ack, uint32_t(n * kBytesPerFrame)};
}

void Instrument::SetCapturePacketScript(PacketScript script) {
    std::lock_guard<std::mutex> guard(lock_);
    captureScript_ = std::move(script);
}

Answer Instrument::BulkOut(uint8_t endpointAddress, const uint8_t* data, uint32_t length) {
    zx::usb::DeviceLink* notify = nullptr;
    Answer answer{Handshake::Ack, length};
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (endpointAddress != kMidiOutEndpoint || configuration_ == 0) return {Handshake::Stall, 0};
        if (IsHalted(endpointAddress)) return {Handshake::Stall, 0};
        Handshake how;
        if (TakePacketFault(endpointAddress, &how)) return {how, 0};
        const std::vector<uint8_t> bytes = MidiBytesOfPackets(data, length);
        if (midiOut_ == MidiOutWiring::LoopToMidiIn) {
            midiJack_.Receive(bytes.data(), bytes.size(), zx::clock::Now());
            notify = link_;
        } else {
            midiRecorded_.insert(midiRecorded_.end(), data, data + length);
            midiRecordedBytes_.insert(midiRecordedBytes_.end(), bytes.begin(), bytes.end());
        }
    }
    if (notify && length) notify->InDataReady(kMidiInEndpoint);
    return answer;
}

Answer Instrument::BulkIn(uint8_t endpointAddress, uint8_t* data, uint32_t capacity) {
    std::lock_guard<std::mutex> guard(lock_);
    if (endpointAddress != kMidiInEndpoint || configuration_ == 0) return {Handshake::Stall, 0};
    if (IsHalted(endpointAddress)) return {Handshake::Stall, 0};
    Handshake how;
    if (TakePacketFault(endpointAddress, &how)) return {how, 0};
    const uint64_t nextArrival = midiJack_.Collect(zx::clock::Now(), midiIn_);
    if (midiIn_.empty()) {
        if (nextArrival) WakeMidiInAt(nextArrival);
        return {Handshake::Nak, 0};
    }
    // Whole event packets only.
    uint32_t n = std::min<uint32_t>(capacity, uint32_t(midiIn_.size())) / 4 * 4;
    if (n == 0) n = std::min<uint32_t>(capacity, uint32_t(midiIn_.size()));
    std::copy(midiIn_.begin(), midiIn_.begin() + n, data);
    midiIn_.erase(midiIn_.begin(), midiIn_.begin() + n);
    return {Handshake::Ack, n};
}

}  // namespace zx::hardware
