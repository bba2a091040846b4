#include "zx/midi_jack.h"

#include <algorithm>

namespace zx::hardware {

namespace {

// Bytes an event packet carries, by code index number.
constexpr uint8_t kBytesOfCin[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

}  // namespace

std::vector<uint8_t> MidiBytesOfPackets(const uint8_t* packets, size_t length) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        const uint8_t* p = packets + i;
        bytes.insert(bytes.end(), p + 1, p + 1 + kBytesOfCin[p[0] & 0x0F]);
    }
    return bytes;
}

void MidiPacketEncoder::Emit(std::deque<uint8_t>& packets, uint8_t cin, uint8_t b1, uint8_t b2, uint8_t b3) {
    packets.insert(packets.end(), {cin, b1, b2, b3});
}

void MidiPacketEncoder::EndSysEx(std::deque<uint8_t>& packets) {
    if (!sysEx_) return;
    if (grouped_ == 0) Emit(packets, 0x5, 0xF7);
    if (grouped_ == 1) Emit(packets, 0x6, group_[0], 0xF7);
    if (grouped_ == 2) Emit(packets, 0x7, group_[0], group_[1], 0xF7);
    sysEx_ = false;
    grouped_ = 0;
}

void MidiPacketEncoder::Put(uint8_t b, std::deque<uint8_t>& packets) {
    if (b >= 0xF8) {
        Emit(packets, 0xF, b);
        return;
    }
    if (b < 0x80) {
        if (sysEx_) {
            group_[grouped_++] = b;
            if (grouped_ == 3) {
                Emit(packets, 0x4, group_[0], group_[1], group_[2]);
                grouped_ = 0;
            }
            return;
        }
        if (status_ == 0) return;
        data_[have_++] = b;
        if (have_ < need_) return;
        have_ = 0;
        const uint8_t cin = status_ < 0xF0 ? uint8_t(status_ >> 4) : status_ == 0xF2 ? 0x3 : 0x2;
        Emit(packets, cin, status_, data_[0], need_ == 2 ? data_[1] : 0);
        if (status_ >= 0xF0) status_ = 0;  // system common has no running status
        return;
    }
    // Any status ends a SysEx, 0xF7 as its end byte.
    EndSysEx(packets);
    have_ = 0;
    status_ = 0;
    if (b == 0xF0) {
        sysEx_ = true;
        group_[0] = 0xF0;
        grouped_ = 1;
    } else if (b < 0xF0) {
        status_ = b;
        need_ = (b & 0xF0) == 0xC0 || (b & 0xF0) == 0xD0 ? 1 : 2;
    } else if (b == 0xF1 || b == 0xF3) {
        status_ = b;
        need_ = 1;
    } else if (b == 0xF2) {
        status_ = b;
        need_ = 2;
    } else if (b == 0xF6) {
        Emit(packets, 0x5, b);
    }
}

void MidiInJack::Receive(const uint8_t* bytes, size_t length, uint64_t now) {
    for (size_t i = 0; i < length; i++) {
        uint64_t at = now;
        if (pace_ == MidiPace::Cable) at = std::max(now, lastArrival_) + kCableByteTime;
        lastArrival_ = at;
        onCable_.push_back({bytes[i], at});
    }
}

uint64_t MidiInJack::Collect(uint64_t now, std::deque<uint8_t>& packets) {
    while (!onCable_.empty() && onCable_.front().at <= now) {
        encoder_.Put(onCable_.front().byte, packets);
        onCable_.pop_front();
    }
    return onCable_.empty() ? 0 : onCable_.front().at;
}

void MidiInJack::Clear() {
    onCable_.clear();
    lastArrival_ = 0;
    encoder_.Reset();
}

}  // namespace zx::hardware
