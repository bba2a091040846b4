// The power manager's interface inside the platform: power requests to a
// device stack, one at a time per stack, and what the tests watch of them.
#pragma once

#include <wdm.h>

#include <functional>

namespace zx::po {

// Sends a power request to the top of the stack that `device` belongs to
// and waits for it, at PASSIVE_LEVEL. A stack carries one system and one
// device power request at a time: the call waits while another request of
// its type is in the stack. The device requests that drivers make with
// PoRequestPowerIrp go to the stack in order, on a power manager thread,
// while a system request is in it too (a policy owner completes its sleep
// request after the D3 it asked for); the call returns once its request and
// every driver request made meanwhile have completed. Returns the request's
// status.
NTSTATUS SendRequest(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state);

// Called before each power request goes to a stack (the machine's and the
// drivers' alike), with the stack's physical device object; an empty
// function removes the observer.
using RequestObserver =
    std::function<void(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state)>;
void SetRequestObserver(RequestObserver observer);
// Called once each power request has completed, with its final status.
using CompletionObserver = std::function<void(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type,
                                              POWER_STATE state, NTSTATUS status)>;
void SetCompletionObserver(CompletionObserver observer);

}  // namespace zx::po
