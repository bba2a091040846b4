#include "streams/private_streams.h"

void CPrivateStreams::Init(CChannelBus* unitBus, CDeviceConfig* unitConfig, PKEVENT requestSerializer) {
    render.Init(unitBus, unitConfig);
    capture.Init(unitBus, unitConfig);
    cyclic.Init(unitBus, unitConfig);
    serializer = requestSerializer;
    initialised = 1;
}

void CPrivateStreams::Tick() { render.Tick(); }

void CPrivateStreams::CleanupFile(PFILE_OBJECT file) {
    if (!initialised) return;
    CSerialized serialized(serializer);
    render.CancelRequestsOf(file);
    capture.CancelRequestsOf(file);
    cyclic.CleanupFile(file);
}

void CPrivateStreams::Close() {
    if (!initialised) return;
    CSerialized serialized(serializer);
    render.Stop();
    capture.Stop();
    cyclic.Stop();
    render.CancelRequestsOf(nullptr);
    capture.CancelRequestsOf(nullptr);
}

void PrivateStreamsTickHook(PVOID streams) { static_cast<CPrivateStreams*>(streams)->Tick(); }
