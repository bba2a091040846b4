// The instrument's MIDI side, apart from USB: what its MIDI OUT endpoint
// makes of USB-MIDI event packets (the MIDI bytes each carries), and its MIDI
// IN jack, where MIDI bytes arrive over a cable (3,125 bytes per second: ten
// bits a byte at 31,250 baud) or as fast as the bus takes them, and become
// USB-MIDI event packets on cable 0 for the IN endpoint once whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zx::hardware {

enum class MidiPace { Bus, Cable };

// The MIDI bytes of whole event packets, by each packet's code index number
// (reserved codes carry none); a trailing partial packet is ignored.
std::vector<uint8_t> MidiBytesOfPackets(const uint8_t* packets, size_t length);

// MIDI 1.0 bytes to event packets, as the unit's MIDI IN interface builds
// them: running status is expanded, SysEx goes in groups of three, real-time
// bytes go at once, incomplete messages wait for their data.
class MidiPacketEncoder {
public:
    void Put(uint8_t b, std::deque<uint8_t>& packets);
    void Reset() { *this = MidiPacketEncoder(); }

private:
    void Emit(std::deque<uint8_t>& packets, uint8_t cin, uint8_t b1, uint8_t b2 = 0, uint8_t b3 = 0);
    void EndSysEx(std::deque<uint8_t>& packets);

    uint8_t status_ = 0;  // 0: none
    uint8_t data_[2] = {};
    int have_ = 0;
    int need_ = 0;
    bool sysEx_ = false;
    uint8_t group_[3] = {};
    int grouped_ = 0;
};

class MidiInJack {
public:
    static constexpr uint64_t kCableByteTime = 3200;  // 320 us in 100 ns units

    void SetPace(MidiPace pace) { pace_ = pace; }
    MidiPace Pace() const { return pace_; }
    // Bytes put on the cable at machine time `now`; on a cable each byte
    // arrives one byte time after the one before it.
    void Receive(const uint8_t* bytes, size_t length, uint64_t now);
    // The packets of the bytes that have arrived by `now`, appended; returns
    // when the next byte arrives, or 0 when no byte is on its way.
    uint64_t Collect(uint64_t now, std::deque<uint8_t>& packets);
    void Clear();

private:
    struct Arrival {
        uint8_t byte;
        uint64_t at;
    };
    MidiPace pace_ = MidiPace::Bus;
    std::deque<Arrival> onCable_;
    uint64_t lastArrival_ = 0;
    MidiPacketEncoder encoder_;
};

}  // namespace zx::hardware
