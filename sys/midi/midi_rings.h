// The two queues of the MIDI transport and the receive side of the USB-MIDI
// format. CMidiPacketRing queues outgoing event packets between the writers
// and the MIDI-out pipe (used only under that pipe's spin lock). On the way
// in, every received buffer is cut into event packets, each routed by its
// cable to a MIDI-in port, and each active client of that port gets the
// packet decoded into MIDI bytes in its own byte ring (CMidiInStreamRing).
// The receive path runs in the MIDI-in pipe's completion at dispatch level
// under that pipe's spin lock; every list change and every read of a
// client's ring takes the same lock. No allocation on the data path: both
// rings are fixed arrays that keep one slot free, so full and empty need no
// counter.
#pragma once

#include <ntddk.h>

struct MidiInPortRecord;

const ULONG MIDI_PACKET_RING_SLOTS = 10240;
const ULONG MIDI_BYTE_RING_BYTES = 10240;
// Free entries the packet ring keeps beyond a writer's need: the two packets
// one byte can produce always fit after a room check.
const ULONG MIDI_PACKET_RING_MARGIN = 4;

class CMidiPacketRing {
public:
    void Init();
    ULONG Held() const;
    ULONG Free() const { return MIDI_PACKET_RING_SLOTS - Held(); }
    // More than 4 entries free.
    ULONG HasRoom() const { return HasRoomFor(0); }
    // More than `packets` + 4 entries free.
    ULONG HasRoomFor(ULONG packets) const { return Free() > packets + MIDI_PACKET_RING_MARGIN ? 1 : 0; }
    // Called only after a room check, so it never overtakes `read`.
    void Push(ULONG packet);
    // Up to n packets, oldest first; returns how many were taken.
    ULONG Pop(PULONG destination, ULONG n);
    void Clear() { read = write = slots; }
    ULONG IsEmpty() const { return read == write ? 1 : 0; }

    PULONG end;
    PULONG write;
    PULONG read;
    ULONG slots[MIDI_PACKET_RING_SLOTS];
};

class CByteSink {
public:
    virtual void PutByte(UCHAR b) {}

protected:
    ~CByteSink() = default;
};

class CMidiInStreamRing;

class CRingByteSink final : public CByteSink {
public:
    CRingByteSink() : owner(nullptr) {}
    void PutByte(UCHAR b) override;

    CMidiInStreamRing* owner;
};

// What owns a capture client node besides a request client: the port-class
// capture stream, which is told when captured bytes are waiting. Called from
// the MIDI-in completion with the MIDI-in pipe's lock held, at dispatch level.
class CMidiInStreamOwner {
public:
    virtual void NotifyCaptureData() = 0;

protected:
    ~CMidiInStreamOwner() = default;
};

// One client of a MIDI-in port; a node of the port's client list, allocated
// from non-paged pool as one block.
class CMidiInStreamRing {
public:
    void Init();
    ULONG Held() const;
    ULONG Free() const { return MIDI_BYTE_RING_BYTES - Held(); }
    ULONG IsEmpty() const { return read == write ? 1 : 0; }
    // Decodes the packet into the ring when the client is active and the ring
    // has room for all of its bytes; else the packet is dropped for this
    // client.
    void Deliver(ULONG packet);
    // Called only when the ring is not empty.
    UCHAR PopByte();

    PUCHAR end;
    PUCHAR write;
    PUCHAR read;
    UCHAR bytes[MIDI_BYTE_RING_BYTES];
    CRingByteSink sink;
    volatile ULONG active;  // 1 while the client wants data
    PKEVENT clientEvent;    // a request client's referenced event, else null
    ULONG clientId;         // a request client's id, else 0
    CMidiInStreamOwner* ownerStream;  // the capture stream, or null for a request client
    CMidiInStreamRing* next;
    PFILE_OBJECT ownerFile;  // the handle that registered a request client
};

// Null when the pool is exhausted; the node still needs Init.
CMidiInStreamRing* AllocateMidiInStreamRing();
void FreeMidiInStreamRing(CMidiInStreamRing* node);

// Cable of a received packet -> MIDI-in port index (the identity).
extern const LONG CableToPortMap[16];

// The port's client list (the MIDI-in pipe's lock held).
void AppendMidiInClientNode(MidiInPortRecord* port, CMidiInStreamRing* node);
// Removes the node if it is in the list; returns it or null.
CMidiInStreamRing* UnlinkMidiInClientNode(MidiInPortRecord* port, CMidiInStreamRing* node);
// Removes the request client with this id; returns it or null.
CMidiInStreamRing* UnlinkMidiInClientNode(MidiInPortRecord* port, ULONGLONG clientId);
// The request client whose id equals the whole 64-bit key.
CMidiInStreamRing* FindMidiInClientNode(MidiInPortRecord* port, ULONGLONG clientId);

// Every whole packet of a received buffer to its port's clients; returns the
// number of packets examined.
ULONG DispatchMidiInPackets(MidiInPortRecord* firstPort, const UCHAR* buffer, ULONG byteCount);
void DeliverToPortNodes(MidiInPortRecord* port, ULONG packet);
// Bytes the packet yields (0 when it fails its CIN's test).
ULONG DecodedByteCount(ULONG packet);
void DecodeUsbMidiPacket(CByteSink* sink, ULONG packet);
