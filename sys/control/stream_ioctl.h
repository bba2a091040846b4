// The private stream request groups of the control device: the IRP-queue
// render and capture streams (A and B) and the cyclic stream (C), each of
// one stream (index 0) held beside the unit's engine. Passive level, one
// request of a unit at a time. The cyclic stream reads its descriptor and
// ring at dispatch level, so every one of its requests is served to
// kernel-mode requestors only.
#pragma once

#include <ntddk.h>

class CDeviceInstance;

// Each returns the request's status; IrpStreamIoctl sets *pending when a
// queue request is kept, which the router then leaves alone.
NTSTATUS IrpStreamIoctl(CDeviceInstance* instance, PIRP irp, ULONG* pending);
NTSTATUS CyclicStreamIoctl(CDeviceInstance* instance, PIRP irp, ULONG* pending);

// The last handle of a file on the control device closed: its queued
// requests end cancelled, a ring it bound stops.
void StreamCleanup(CDeviceInstance* instance, PFILE_OBJECT file);
