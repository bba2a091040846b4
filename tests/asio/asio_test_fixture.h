// The ASIO driver's tests: a machine with the kernel driver and units (as
// the engine tests plug them), both builds of the ASIO driver installed in
// the system directory, and the test thread in a user process of the width
// under test with COM initialised. The driver is reached as a host reaches
// it: its exports through LoadLibrary and GetProcAddress, its object
// through CoCreateInstance and IASIO.
#pragma once

#include <iasio.h>
#include <objbase.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/engine_streaming.h"
#include "zx/asio_host.h"
#include "zx/registry.h"
#include "zx/win32.h"

#include "../../asio/asio_identity.h"

namespace zx::test {

inline void InstallAsioLibraries() {
    zx::win32::InstallSystemLibrary(kAsioLibrary64, ZX_ASIO64_LIBRARY, ZX_ASIO64_DEF, false);
    zx::win32::InstallSystemLibrary(kAsioLibrary32, ZX_ASIO32_LIBRARY, ZX_ASIO32_DEF, true);
}

// An export as the function type it has.
template <typename Function>
Function ExportOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class AsioMachine : public EngineStreaming {
protected:
    void SetUp() override {
        EngineStreaming::SetUp();
        InstallAsioLibraries();
        process = std::make_unique<zx::win32::Process>(wow64);
        scope.emplace(process->Enter());
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        host.reset();
        CoFreeUnusedLibraries();
        if (module) FreeLibrary(module);
        module = nullptr;
        CoUninitialize();
        scope.reset();
        process.reset();
        zx::win32::ClearShellRecords();
        zx::win32::ClearDeviceControlAnswers();
        EngineStreaming::TearDown();
    }

    // Units at the rate, 1 ms transfers (a kernel granularity of 144 frames
    // at 44,100 Hz), looped back; several units sit on one high-speed
    // controller, as the admission rule wants them.
    void PlugUnits(int count, ULONG rate = 44100, uint32_t loopDelay = 100) {
        StreamSetup setup;
        setup.rate = rate;
        setup.loopDelay = loopDelay;
        setup.bufSize2 = 3;
        setup.highSpeed = count > 1;
        for (int u = 0; u < count; ++u) PlugUnit(setup);
    }

    const char* LibraryName() const { return wow64 ? kAsioLibrary32 : kAsioLibrary64; }
    // The library as a host process loads it, kept until the test ends.
    HMODULE Library() {
        if (!module) module = LoadLibraryA(LibraryName());
        EXPECT_NE(module, nullptr);
        return module;
    }
    HRESULT Register() { return ExportOf<HRESULT (*)()>(Library(), "DllRegisterServer")(); }
    HRESULT Unregister() { return ExportOf<HRESULT (*)()>(Library(), "DllUnregisterServer")(); }
    HRESULT CanUnloadNow() { return ExportOf<HRESULT (*)()>(Library(), "DllCanUnloadNow")(); }

    // Registers the driver and makes the reference host create it from the
    // ASIO driver list.
    zx::machine::AsioHost& OpenHost() {
        EXPECT_EQ(Register(), S_OK);
        host = std::make_unique<zx::machine::AsioHost>();
        auto list = zx::machine::ReadAsioDriverList();
        EXPECT_EQ(list.size(), 1u);
        if (!list.empty()) {
            EXPECT_EQ(host->Open(list[0]), S_OK);
        }
        return *host;
    }
    // The host open, initialised and with buffers of `frames`.
    zx::machine::AsioHost& HostWithBuffers(long frames) {
        zx::machine::AsioHost& h = OpenHost();
        EXPECT_TRUE(h.Init());
        EXPECT_EQ(h.CreateBuffers(frames), ASE_OK);
        return h;
    }

    // Moves the machine clock 1 ms at a time; after each step the user
    // threads (the driver's worker) finish what the step woke them for.
    void Run(ULONG ms) {
        for (ULONG t = 0; t < ms; ++t) {
            zx::clock::AdvanceMs(1);
            ASSERT_TRUE(zx::win32::WaitUntilUserThreadsBlocked(20000)) << "at ms " << t;
        }
    }

    // Kernel paths of the layout in a view.
    static std::u16string ClassKeyPath(zx::registry::View view) {
        return zx::registry::KernelPath(zx::registry::Root::ClassesRoot,
                                        u"CLSID\\{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}", view);
    }
    static std::u16string EntryKeyPath(zx::registry::View view) {
        return zx::registry::KernelPath(zx::registry::Root::LocalMachine, u"SOFTWARE\\ASIO\\Zentora XL", view);
    }
    zx::registry::View View() const { return wow64 ? zx::registry::View::Wow32 : zx::registry::View::Native64; }

    bool wow64 = false;
    std::unique_ptr<zx::win32::Process> process;
    std::optional<zx::win32::Process::Scope> scope;
    HMODULE module = nullptr;
    std::unique_ptr<zx::machine::AsioHost> host;
};

// The same tests for the 64-bit build in a 64-bit process and the 32-bit
// build in a 32-bit process.
class AsioBothBuilds : public AsioMachine, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        wow64 = GetParam();
        AsioMachine::SetUp();
    }
};

inline std::string BuildName(const testing::TestParamInfo<bool>& info) { return info.param ? "Kxaw32" : "Kxas64"; }

}  // namespace zx::test
