// A unit's three private stream clients, beside its engine in the device
// object: the IRP-queue render and capture streams and the cyclic stream.
// The engine's tick hook completes the render stream's played requests;
// the control device's cleanup ends what a closing file left queued or
// bound; the unit's removal takes every client off the bus and ends every
// queued request. Passive level except the tick (dispatch level).
#pragma once

#include <ntddk.h>

#include "streams/cyclic_stream.h"
#include "streams/irp_streams.h"

class CPrivateStreams {
public:
    // Engine initialisation: the clients on the engine's bus; `serializer`
    // is the unit's request event, held by the cleanup.
    void Init(CChannelBus* unitBus, CDeviceConfig* unitConfig, PKEVENT requestSerializer);
    void Tick();
    void CleanupFile(PFILE_OBJECT file);
    void Close();

    CIrpRenderStream render;
    CIrpCaptureStream capture;
    CCyclicStream cyclic;
    PKEVENT serializer;
    ULONG initialised;
};

// The device object's reset: not yet bound to an engine.
inline void ResetPrivateStreams(CPrivateStreams* streams) {
    streams->serializer = nullptr;
    streams->initialised = 0;
}

// The engine's tick hook; its context is the unit's CPrivateStreams.
void PrivateStreamsTickHook(PVOID streams);
