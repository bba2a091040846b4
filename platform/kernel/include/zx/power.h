// The power manager's interface inside the platform: power requests to a
// device stack, one at a time per stack, and what the tests watch of them.
#pragma once

#include <wdm.h>

#include <functional>

namespace zx::po {

// Sends a power request to the top of the stack that `device` belongs to
// and waits for it, at PASSIVE_LEVEL. A stack carries one power request at a
// time: the call waits while another thread's request is in the stack, and
// the requests that drivers make with PoRequestPowerIrp while this one is in
// the stack are sent after it, in order, by this thread, before the call
// returns. Returns the request's status.
NTSTATUS SendRequest(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state);

// Called before each power request goes to a stack (the machine's and the
// drivers' alike), with the stack's physical device object; an empty
// function removes the observer.
using RequestObserver =
    std::function<void(PDEVICE_OBJECT pdo, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state)>;
void SetRequestObserver(RequestObserver observer);

}  // namespace zx::po
