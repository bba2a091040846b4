// A pass-through lower filter driver, as vendors and the system put between
// a function driver and the bus driver: every request goes on to the device
// below unchanged. The machine attaches one to a unit's physical device
// object before AddDevice, so the function driver finds it as the device
// below its own; a driver that sends to the physical device object instead
// bypasses it, which its counts show.
#pragma once

#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zx::machine {

struct LowerFilter {
    PDEVICE_OBJECT device = nullptr;  // the filter's device object
    PDEVICE_OBJECT lower = nullptr;   // what it is attached to
    // Requests that passed through it.
    std::atomic<uint64_t> urbs{0};
    std::atomic<uint64_t> pnp{0};
    std::atomic<uint64_t> power{0};
    // Refuses IRP_MN_QUERY_REMOVE_DEVICE, as a filter whose device is in use
    // does.
    std::atomic<bool> vetoQueryRemove{false};
    // A hook that runs in the sender's thread, at the sender's IRQL, for
    // every internal device-control request before the filter passes it on,
    // so that a test can hold a request inside the stack. The filter runs a
    // copy, so the filter may go while the hook still runs.
    void SetInternalRequestHook(std::function<void(PIRP)> hook) {
        std::lock_guard<std::mutex> guard(hookLock);
        onInternalRequest = std::move(hook);
    }
    std::function<void(PIRP)> InternalRequestHook() {
        std::lock_guard<std::mutex> guard(hookLock);
        return onInternalRequest;
    }

private:
    std::mutex hookLock;
    std::function<void(PIRP)> onInternalRequest;
};

// Attaches a filter to the top of the physical device object's stack; null
// when no device could be made.
LowerFilter* AttachLowerFilter(PDEVICE_OBJECT pdo);
// Detaches and deletes the filter (after the removal went through it).
void DeleteLowerFilter(LowerFilter* filter);

}  // namespace zx::machine
