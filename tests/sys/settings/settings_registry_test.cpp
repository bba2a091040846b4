// The settings in the registry: load at a unit's start, save at its removal,
// the per-rate values with their install-time fallback, and persistence
// across a saved and reloaded machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver_fixture.h"
#include "settings/rate_tables.h"
#include "settings/registry_parameters.h"
#include "settings/settings_store.h"
#include "zx/fault_injection.h"
#include "zx/registry.h"

namespace zx::test {
namespace {

const char16_t kCommonPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kxwm7394\\Parameters\\Common";
const char16_t kInstallPath[] =
    u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{93F0C5D2-1E7B-4a6d-B548-0D2E7C91A3F6}\\KXID3394";

std::string FixturePath(const char* name) { return std::string(ZX_TEST_FIXTURES) + "/" + name; }

bool ReadDword(const std::u16string& keyPath, const std::u16string& name, ULONG* out) {
    zx::registry::Key key;
    if (!NT_SUCCESS(zx::registry::OpenKey(keyPath, zx::registry::View::Native64, &key))) return false;
    zx::registry::Value value;
    if (!NT_SUCCESS(zx::registry::QueryValue(key, name, &value)) || value.type != REG_DWORD ||
        value.data.size() != 4)
        return false;
    memcpy(out, value.data.data(), 4);
    return true;
}

void WriteDword(const std::u16string& keyPath, const std::u16string& name, ULONG v) {
    zx::registry::Key key;
    ASSERT_EQ(zx::registry::CreateKey(keyPath, zx::registry::View::Native64, &key), STATUS_SUCCESS);
    ASSERT_EQ(zx::registry::SetDword(key, name, v), STATUS_SUCCESS);
}

// The registry starts empty for each test; the driver is loaded by the
// fixture after it, so the tests write their values before plugging units.
class SettingsRegistryTest : public DriverTest {
protected:
    void SetUp() override {
        zx::registry::ResetForTest();
        DriverTest::SetUp();
    }
    void TearDown() override {
        DriverTest::TearDown();
        zx::registry::ResetForTest();
    }
    const SettingsRecord& Current() { return SettingsStore()->current; }
    const SettingsRecord& Pending() { return SettingsStore()->pending; }
};

TEST_F(SettingsRegistryTest, DriverEntryCopiesItsRegistryPath) {
    std::u16string copy = reinterpret_cast<const char16_t*>(RegistryPathCopy());
    EXPECT_EQ(copy, machine.RegistryPath());
}

TEST_F(SettingsRegistryTest, WithoutValuesTheDefaultsStayAndTheRemovalSavesThem) {
    int unit = PlugStartedUnit();
    EXPECT_EQ(Current().bufSize2, 5u);
    EXPECT_EQ(Current().asioSmaller, 0u);
    EXPECT_EQ(InstanceOf(unit)->device.config.settings, &SettingsStore()->current);
    EXPECT_EQ(InstanceOf(unit)->device.config.sampleRate, 44100u);
    // IOCTL_GET_SETTINGS reads the pending record: it carries the rate table.
    EXPECT_EQ(memcmp(Pending().rateTable, RateTable, sizeof(RateTable)), 0);
    EXPECT_EQ(Pending().rateTable[1].rate, 44100);
    machine.RemoveUnit(unit);
    ULONG v = 99;
    EXPECT_TRUE(ReadDword(kCommonPath, u"BufSize2", &v));
    EXPECT_EQ(v, 5u);
    EXPECT_TRUE(ReadDword(kCommonPath, u"AsioSmaller", &v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(ReadDword(kCommonPath, u"MidiInLite", &v));
    EXPECT_EQ(v, 0u);
}

// Values are read as their low 16 bits; an index above 9 is taken as 9.
TEST_F(SettingsRegistryTest, LoadedValuesAreClampedAndCutToSixteenBits) {
    const struct {
        ULONG bufSize2, asioSmaller, midiInLite;
        ULONG expectBufSize2, expectAsioSmaller, expectMidiInLite;
    } cases[] = {
        {7, 1, 1, 7, 1, 1},
        {12, 0, 0, 9, 0, 0},
        {0x10005, 0x20000, 0x30002, 5, 0, 2},
        {0xFFFF0003, 3, 0, 3, 3, 0},
    };
    for (const auto& c : cases) {
        WriteDword(kCommonPath, u"BufSize2", c.bufSize2);
        WriteDword(kCommonPath, u"AsioSmaller", c.asioSmaller);
        WriteDword(kCommonPath, u"MidiInLite", c.midiInLite);
        int unit = PlugStartedUnit();
        EXPECT_EQ(Current().bufSize2, c.expectBufSize2) << c.bufSize2;
        EXPECT_EQ(Current().asioSmaller, c.expectAsioSmaller) << c.asioSmaller;
        EXPECT_EQ(Current().midiInLite, c.expectMidiInLite) << c.midiInLite;
        EXPECT_EQ(Pending().bufSize2, c.expectBufSize2);
        machine.RemoveUnit(unit);
        // The removal writes back what it loaded, as saved values.
        ULONG v = 0;
        ASSERT_TRUE(ReadDword(kCommonPath, u"AsioSmaller", &v));
        EXPECT_EQ(v, c.expectAsioSmaller ? 1u : 0u);
        ASSERT_TRUE(ReadDword(kCommonPath, u"BufSize2", &v));
        EXPECT_EQ(v, c.expectBufSize2);
    }
}

TEST_F(SettingsRegistryTest, InstallTimeRateValueIsUsedAndCopiedIntoCommon) {
    WriteDword(kInstallPath, u"As44", 200);
    WriteDword(kInstallPath, u"As96", 300);
    WriteDword(kCommonPath, u"As96", 250);  // "Common" wins over the install-time key
    PlugStartedUnit();
    EXPECT_EQ(GetRateLatencyA(44100), 200 + 44);
    EXPECT_EQ(GetRateColumn5(44100), LONG(200 * 8000 / 44100));
    EXPECT_EQ(GetRateLatencyA(96000), 250 + 96);
    EXPECT_EQ(Pending().rateTable[1].offsetSamples, 200);
    ULONG v = 0;
    EXPECT_TRUE(ReadDword(kCommonPath, u"As44", &v));
    EXPECT_EQ(v, 200u);
    EXPECT_TRUE(ReadDword(kCommonPath, u"As96", &v));
    EXPECT_EQ(v, 250u) << "a value already in Common is not overwritten";
    EXPECT_FALSE(ReadDword(kCommonPath, u"As48", &v)) << "nothing is copied for a rate the key lacks";
    EXPECT_EQ(GetRateLatencyA(48000), 143 + 48) << "the built-in row stays";
}

TEST_F(SettingsRegistryTest, UnopenableRegistryLeavesTheDefaults) {
    WriteDword(kCommonPath, u"BufSize2", 2);
    int unit = machine.PlugUnit([] { zx::faults::FailAll(zx::faults::Kind::RegistryOpen); });
    EXPECT_EQ(machine.StartStatus(unit), STATUS_SUCCESS);
    EXPECT_EQ(Current().bufSize2, 5u);
    machine.RemoveUnit(unit);  // the save writes nothing
    zx::faults::Reset();
    ULONG v = 0;
    ASSERT_TRUE(ReadDword(kCommonPath, u"BufSize2", &v));
    EXPECT_EQ(v, 2u);
}

TEST_F(SettingsRegistryTest, StartReadsValuesFromARegFixture) {
    ASSERT_EQ(zx::registry::LoadFile(FixturePath("unit_settings.reg")), STATUS_SUCCESS);
    PlugStartedUnit();
    EXPECT_EQ(Current().bufSize2, 8u);
    EXPECT_EQ(Current().asioSmaller, 1u);
    EXPECT_EQ(GetRateLatencyA(48000), 160 + 48);
}

// The settings survive a save, an unload, a new machine loaded from the
// saved registry, and a new start.
TEST_F(SettingsRegistryTest, SettingsPersistAcrossASavedMachine) {
    int unit = PlugStartedUnit();
    SettingsRecord written = Pending();
    written.bufSize2 = 3;
    written.asioSmaller = 1;
    written.midiInLite = 1;
    EXPECT_EQ(CommitSettings(&InstanceOf(unit)->device.config, &written), SETTINGS_STATUS_RESTART);
    machine.UnloadDriver();  // removes the unit, which saves the settings

    char file[] = "/tmp/zx-settings-XXXXXX.reg";
    int fd = mkstemps(file, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(zx::registry::SaveFile(file), STATUS_SUCCESS);
    zx::registry::ResetForTest();
    ASSERT_EQ(zx::registry::LoadFile(file), STATUS_SUCCESS);
    remove(file);

    zx::machine::Machine second;
    ASSERT_EQ(second.LoadDriver(L"kxwm7394", DriverEntry), STATUS_SUCCESS);
    int again = second.PlugUnit();
    ASSERT_EQ(second.StartStatus(again), STATUS_SUCCESS);
    EXPECT_EQ(Current().bufSize2, 3u);
    EXPECT_EQ(Current().asioSmaller, 1u);
    EXPECT_EQ(Current().midiInLite, 1u) << "the restart part takes effect at the new start";
    EXPECT_TRUE(second.UnloadDriver().empty());
    // The fixture's machine has no driver left; load one so its TearDown has
    // one to unload.
    ASSERT_EQ(machine.LoadDriver(L"kxwm7394", DriverEntry), STATUS_SUCCESS);
}

}  // namespace
}  // namespace zx::test
