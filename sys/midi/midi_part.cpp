#include "midi/midi_part.h"

namespace {

template <class Record>
ULONG OpenPort(Record* port) {
    {
        CSpinLockGuard guard(&port->pipe->lock);
        guard.Acquire();
        if (port->openCount >= MIDI_PORT_OPEN_LIMIT) return 0;
        port->openCount++;
    }
    // Taken and released outside the lock: the resolution change runs at
    // passive level.
    port->pipe->timerResolution->Acquire();
    return 1;
}

template <class Record>
void ClosePort(Record* port) {
    {
        CSpinLockGuard guard(&port->pipe->lock);
        guard.Acquire();
        if (--port->openCount < 0) {
            port->openCount = 0;
            return;
        }
    }
    port->pipe->timerResolution->Release();
}

}  // namespace

void CMidiPart::Init(PipeRef* outUsbPipe, PipeRef* inUsbPipe, CUsbDevice* owner, CTimerResolutionRef* resolution) {
    outPipe.Init(outUsbPipe, owner, resolution);
    inPipe.Init(inUsbPipe, owner, resolution);
    recoveryThread.InitEvents();
    recoveryThread.owner = this;
    outPipe.recoveryEvent = &recoveryThread.events[1];
    inPipe.recoveryEvent = &recoveryThread.events[2];
    device = owner;
    for (auto& entry : requestOpens) {
        entry.file = nullptr;
        entry.opens = 0;
    }
}

void CMidiPart::Clear() {
    outPipe.Clear();
    inPipe.Clear();
    device = nullptr;
    for (auto& entry : requestOpens) {
        entry.file = nullptr;
        entry.opens = 0;
    }
}

ULONG OpenMidiOutPort(MidiOutPortRecord* port) { return OpenPort(port); }
ULONG OpenMidiInPort(MidiInPortRecord* port) { return OpenPort(port); }
void CloseMidiOutPort(MidiOutPortRecord* port) { ClosePort(port); }
void CloseMidiInPort(MidiInPortRecord* port) { ClosePort(port); }

ULONG IsAnyMidiOutPortOpen(MidiOutPortRecord* first) {
    for (LONG i = 0; i < MIDI_PORT_COUNT; i++)
        if (first[i].openCount != 0) return 1;
    return 0;
}

ULONG IsAnyMidiInPortOpen(MidiInPortRecord* first) {
    for (LONG i = 0; i < MIDI_PORT_COUNT; i++)
        if (first[i].openCount != 0) return 1;
    return 0;
}

NTSTATUS AllocateMidiTransfers(CMidiPart* part) {
    if (!part->outPipe.AllocateTransfer()) return STATUS_INSUFFICIENT_RESOURCES;
    if (!part->inPipe.AllocateTransfer()) {
        part->outPipe.FreeTransfers();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void StartMidiInReader(CMidiPart* part) { part->inPipe.StartReader(); }

void StartMidi(CMidiPart* part) {
    part->outPipe.Restart();
    StartMidiInReader(part);
    part->recoveryThread.Start();
}

namespace {
void EndRecoveryThread(CMidiPart* part) {
    // The quit request is posted only to a running thread: left set, it would
    // end the next thread the moment it starts.
    if (!part->recoveryThread.running) return;
    KeSetEvent(&part->recoveryThread.events[0], IO_NO_INCREMENT, FALSE);
    part->recoveryThread.Stop();
}
}  // namespace

void StopMidi(CMidiPart* part) {
    EndRecoveryThread(part);
    part->outPipe.Close();
    part->inPipe.ResetIfStalled();
}

void StopMidiAndFree(CMidiPart* part) {
    EndRecoveryThread(part);
    part->outPipe.CloseAndFree();
    part->inPipe.ResetIfStalled();
    part->inPipe.FreeTransfers();
}

void MidiWatchdogTick(CMidiPart* part) {
    part->outPipe.WatchdogTick();
    part->inPipe.WatchdogTick();
}

namespace {

// An open of the port and a new inactive node at the end of its list; the
// setup fills the node under the list's lock. Null at the open limit or
// without pool.
template <class Setup>
CMidiInStreamRing* AddClientNode(MidiInPortRecord* port, Setup setup) {
    if (!OpenMidiInPort(port)) return nullptr;
    CMidiInStreamRing* node = AllocateMidiInStreamRing();
    if (!node) {
        CloseMidiInPort(port);
        return nullptr;
    }
    node->Init();
    CSpinLockGuard guard(&port->pipe->lock);
    guard.Acquire();
    setup(node);
    AppendMidiInClientNode(port, node);
    return node;
}

// A node already out of the list: freed with its event reference and its
// open of the port.
void ReleaseClientNode(MidiInPortRecord* port, CMidiInStreamRing* node) {
    PKEVENT event = node->clientEvent;
    FreeMidiInStreamRing(node);
    if (event) ObDereferenceObject(event);
    CloseMidiInPort(port);
}

// The first request client of the handle, unlinked; null when none is left.
CMidiInStreamRing* UnlinkClientOf(MidiInPortRecord* port, PFILE_OBJECT file) {
    CSpinLockGuard guard(&port->pipe->lock);
    guard.Acquire();
    for (CMidiInStreamRing* node = port->clients; node; node = node->next)
        if (!node->ownerStream && node->ownerFile == file) return UnlinkMidiInClientNode(port, node);
    return nullptr;
}

}  // namespace

ULONG AttachMidiInStream(MidiInPortRecord* port, CMidiInStreamOwner* stream, CMidiInStreamRing** node) {
    CMidiInStreamRing* added = AddClientNode(port, [stream](CMidiInStreamRing* n) { n->ownerStream = stream; });
    if (!added) return 0;
    *node = added;
    return 1;
}

void DetachMidiInStream(MidiInPortRecord* port, CMidiInStreamRing* node) {
    CMidiInStreamRing* removed;
    {
        CSpinLockGuard guard(&port->pipe->lock);
        guard.Acquire();
        removed = UnlinkMidiInClientNode(port, node);
    }
    if (removed) ReleaseClientNode(port, removed);
}

NTSTATUS RegisterMidiInClient(CMidiPart* part, PKEVENT event, PFILE_OBJECT file, ULONG* clientId) {
    MidiInPortRecord* port = &part->inPipe.inPort;
    ULONG id = 0;
    CMidiInStreamRing* node = AddClientNode(port, [&](CMidiInStreamRing* n) {
        // The lock is held: no live client holds the id chosen.
        do id = ++part->nextClientId;
        while (id == 0 || FindMidiInClientNode(port, id));
        n->clientId = id;
        n->clientEvent = event;
        n->ownerFile = file;
    });
    if (!node) {
        ObDereferenceObject(event);
        return STATUS_INVALID_HANDLE;
    }
    *clientId = id;
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterMidiInClient(CMidiPart* part, ULONGLONG clientId, PFILE_OBJECT file) {
    MidiInPortRecord* port = &part->inPipe.inPort;
    CMidiInStreamRing* node;
    {
        CSpinLockGuard guard(&port->pipe->lock);
        guard.Acquire();
        node = FindMidiInClientNode(port, clientId);
        if (!node) return STATUS_INVALID_HANDLE;
        if (node->ownerFile != file) return STATUS_ACCESS_DENIED;
        UnlinkMidiInClientNode(port, node);
    }
    ReleaseClientNode(port, node);
    return STATUS_SUCCESS;
}

void UnregisterMidiInClients(CMidiPart* part, PFILE_OBJECT file) {
    MidiInPortRecord* port = &part->inPipe.inPort;
    while (CMidiInStreamRing* node = UnlinkClientOf(port, file)) ReleaseClientNode(port, node);
}

NTSTATUS SetMidiInClientActive(CMidiPart* part, ULONGLONG clientId, ULONG active) {
    MidiInPortRecord* port = &part->inPipe.inPort;
    CSpinLockGuard guard(&port->pipe->lock);
    guard.Acquire();
    CMidiInStreamRing* node = FindMidiInClientNode(port, clientId);
    if (!node) return STATUS_INVALID_HANDLE;
    node->active = active;
    return STATUS_SUCCESS;
}

ULONG IsMidiInClient(CMidiPart* part, ULONGLONG clientId) {
    MidiInPortRecord* port = &part->inPipe.inPort;
    CSpinLockGuard guard(&port->pipe->lock);
    guard.Acquire();
    return FindMidiInClientNode(port, clientId) ? 1 : 0;
}

ULONG ReadMidiInStream(MidiInPortRecord* port, CMidiInStreamRing* node, PUCHAR buffer, ULONG length) {
    CSpinLockGuard guard(&port->pipe->lock);
    guard.Acquire();
    ULONG count = 0;
    while (count < length && !node->IsEmpty()) buffer[count++] = node->PopByte();
    return count;
}

ULONG OpenMidiOutStream(MidiOutPortRecord* port, CMidiOutPipe** pipe, ULONG* cable) {
    *pipe = nullptr;
    if (!OpenMidiOutPort(port)) return 0;
    *pipe = port->pipe;
    *cable = port->cable;
    return 1;
}

void CloseMidiOutStream(MidiOutPortRecord* port) { CloseMidiOutPort(port); }

ULONG WriteMidiOutStream(CMidiOutPipe* pipe, ULONG cable, MidiParseToken* token, const UCHAR* buffer,
                         ULONG* remaining) {
    CMidiOutPacketizer packetizer(&pipe->ring, &pipe->lock, UCHAR(cable));
    MidiParseToken start = *token;
    start.completion = PACK_DONE;
    packetizer.runningStatus = start.runningStatus;
    packetizer.held1 = start.held1;
    packetizer.held2 = start.held2;
    packetizer.heldCount = start.heldCount;
    while (*remaining > 0 && packetizer.CanPut()) {
        packetizer.PutByte(*buffer++);
        (*remaining)--;
    }
    *token = packetizer.Token();
    pipe->SubmitQueued();
    return 1;
}
