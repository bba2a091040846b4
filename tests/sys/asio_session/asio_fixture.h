// The ASIO client's tests: units plugged and started as EngineStreaming
// does, the test thread in the client's user-mode process for the whole
// test, and views into the sessions and the sync state.
#pragma once

#include <memory>
#include <optional>

#include "asio_session/asio_client.h"
#include "asio_session/asio_session.h"
#include "engine/engine_streaming.h"
#include "zx/win32.h"

namespace zx::test {

// Units plugged and started as EngineStreaming does, the test thread in a
// user-mode process of its own for the whole test.
class AsioUserMode : public EngineStreaming {
protected:
    void SetUp() override {
        EngineStreaming::SetUp();
        scope.emplace(process->Enter());
    }
    void TearDown() override {
        client.reset();
        scope.reset();
        process.reset();  // closes what the test left open
        EngineStreaming::TearDown();
    }
    AsioClient& Client(int count) {
        client = std::make_unique<AsioClient>(count);
        EXPECT_TRUE(client->Opened());
        return *client;
    }
    CAsioSession& Session(int unit) { return Device(unit).asioSession; }
    CSharedSyncState& Sync() { return *SharedSyncState(); }
    LONG SyncStateOf(int unit) {
        CSpinLockGuard guard(&Sync().lock);
        guard.Acquire();
        return Session(unit).syncState;
    }
    // Read under the locks that guard them, for a test that looks on while
    // another thread changes them.
    ULONG RegisteredOnBus(int unit) {
        CSpinLockGuard guard(&Device(unit).engine.bus.lock);
        guard.Acquire();
        return Session(unit).registration.registered;
    }
    ULONG SyncStarted() {
        CSpinLockGuard guard(&Sync().lock);
        guard.Acquire();
        return Sync().started;
    }
    // Whether the auto-reset event was set since the last look.
    static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    std::unique_ptr<zx::win32::Process> process = std::make_unique<zx::win32::Process>();
    std::optional<zx::win32::Process::Scope> scope;
    std::unique_ptr<AsioClient> client;
};

}  // namespace zx::test
