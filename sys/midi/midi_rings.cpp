#include "midi/midi_rings.h"

#include <wdm.h>

#include "midi/midi_pipes.h"

namespace {

const ULONG MIDI_IN_RING_TAG = 'rMxK';  // shows as "KxMr"

UCHAR PacketByte(ULONG packet, ULONG index) { return UCHAR(packet >> (8 * index)); }

}  // namespace

const LONG CableToPortMap[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// ---------------------------------------------------------------------------
// CMidiPacketRing

void CMidiPacketRing::Init() {
    end = slots + MIDI_PACKET_RING_SLOTS;
    read = write = slots;
}

ULONG CMidiPacketRing::Held() const {
    LONG_PTR held = write - read;
    if (held < 0) held += MIDI_PACKET_RING_SLOTS;
    return ULONG(held);
}

void CMidiPacketRing::Push(ULONG packet) {
    *write = packet;
    if (++write == end) write = slots;
}

ULONG CMidiPacketRing::Pop(PULONG destination, ULONG n) {
    ULONG taken = 0;
    while (taken < n && read != write) {
        destination[taken++] = *read;
        if (++read == end) read = slots;
    }
    return taken;
}

// ---------------------------------------------------------------------------
// CMidiInStreamRing

void CRingByteSink::PutByte(UCHAR b) {
    *owner->write = b;
    if (++owner->write == owner->end) owner->write = owner->bytes;
}

CMidiInStreamRing* AllocateMidiInStreamRing() {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CMidiInStreamRing), MIDI_IN_RING_TAG);
    if (!block) return nullptr;
    auto* node = static_cast<CMidiInStreamRing*>(block);
    new (&node->sink) CRingByteSink();
    return node;
}

void FreeMidiInStreamRing(CMidiInStreamRing* node) { ExFreePoolWithTag(node, MIDI_IN_RING_TAG); }

void CMidiInStreamRing::Init() {
    end = bytes + MIDI_BYTE_RING_BYTES;
    read = write = bytes;
    sink.owner = this;
    active = 0;
    clientEvent = nullptr;
    clientId = 0;
    ownerStream = nullptr;
    next = nullptr;
    ownerFile = nullptr;
}

ULONG CMidiInStreamRing::Held() const {
    LONG_PTR held = write - read;
    if (held < 0) held += MIDI_BYTE_RING_BYTES;
    return ULONG(held);
}

UCHAR CMidiInStreamRing::PopByte() {
    UCHAR b = *read;
    if (++read == end) read = bytes;
    return b;
}

void CMidiInStreamRing::Deliver(ULONG packet) {
    if (!active) return;
    ULONG count = DecodedByteCount(packet);
    // The ring never fills its last slot.
    if (count == 0 || Free() <= count) return;
    DecodeUsbMidiPacket(&sink, packet);
    if (ownerStream) ownerStream->NotifyCaptureData();
}

// ---------------------------------------------------------------------------
// Client lists

void AppendMidiInClientNode(MidiInPortRecord* port, CMidiInStreamRing* node) {
    node->next = nullptr;
    CMidiInStreamRing** link = &port->clients;
    while (*link) link = &(*link)->next;
    *link = node;
}

CMidiInStreamRing* UnlinkMidiInClientNode(MidiInPortRecord* port, CMidiInStreamRing* node) {
    for (CMidiInStreamRing** link = &port->clients; *link; link = &(*link)->next) {
        if (*link != node) continue;
        *link = node->next;
        node->next = nullptr;
        return node;
    }
    return nullptr;
}

CMidiInStreamRing* FindMidiInClientNode(MidiInPortRecord* port, ULONGLONG clientId) {
    // Streams' nodes carry id 0, which no request client holds.
    if (clientId == 0) return nullptr;
    for (CMidiInStreamRing* node = port->clients; node; node = node->next)
        if (!node->ownerStream && node->clientId == clientId) return node;
    return nullptr;
}

CMidiInStreamRing* UnlinkMidiInClientNode(MidiInPortRecord* port, ULONGLONG clientId) {
    CMidiInStreamRing* node = FindMidiInClientNode(port, clientId);
    return node ? UnlinkMidiInClientNode(port, node) : nullptr;
}

// ---------------------------------------------------------------------------
// Receive path

ULONG DispatchMidiInPackets(MidiInPortRecord* firstPort, const UCHAR* buffer, ULONG byteCount) {
    ULONG packets = byteCount / 4;  // a trailing partial packet is ignored
    for (ULONG i = 0; i < packets; i++) {
        const UCHAR* p = buffer + 4 * i;
        ULONG cin = p[0] & 0x0F;
        if (cin < 2) continue;  // reserved
        LONG port = CableToPortMap[p[0] >> 4];
        ULONG packet = ULONG((port << 4) | cin) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
        // Only port 0 exists; packets of other cables are dropped.
        if (port == 0) DeliverToPortNodes(&firstPort[0], packet);
    }
    return packets;
}

void DeliverToPortNodes(MidiInPortRecord* port, ULONG packet) {
    for (CMidiInStreamRing* node = port->clients; node; node = node->next) node->Deliver(packet);
}

ULONG DecodedByteCount(ULONG packet) {
    UCHAR b1 = PacketByte(packet, 1);
    UCHAR b2 = PacketByte(packet, 2);
    UCHAR b3 = PacketByte(packet, 3);
    ULONG cin = packet & 0x0F;
    switch (cin) {
    case 0x2: return (b1 == 0xF1 || b1 == 0xF3) && b2 < 0x80 ? 2 : 0;
    case 0x3: return b1 == 0xF2 && b2 < 0x80 && b3 < 0x80 ? 3 : 0;
    case 0x4:
    case 0x7: return 3;
    case 0x5: return 1;
    case 0x6: return 2;
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE: return ULONG(b1 >> 4) == cin && b2 < 0x80 && b3 < 0x80 ? 3 : 0;
    case 0xC:
    case 0xD: return ULONG(b1 >> 4) == cin && b2 < 0x80 ? 2 : 0;
    case 0xF: return b1 == 0xF6 || b1 >= 0xF8 ? 1 : 0;
    default: return 0;  // 0x0 and 0x1 are reserved
    }
}

void DecodeUsbMidiPacket(CByteSink* sink, ULONG packet) {
    ULONG count = DecodedByteCount(packet);
    for (ULONG i = 1; i <= count; i++) sink->PutByte(PacketByte(packet, i));
}
