// The driver-wide settings store: comparison, commit, deferred apply.
#include <gtest/gtest.h>

#include <climits>

#include "device/device_object.h"
#include "settings/settings_store.h"

namespace {

// A configuration view that counts the settings-change notifications.
struct CountingConfig : CDeviceConfig {
    void OnSettingsChanged() override { notifications++; }
    int notifications = 0;
};

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearSettingsStore();
        CreateSettingsStore();
        store = SettingsStore();
        record = store->pending;
    }
    void TearDown() override { ClearSettingsStore(); }

    CSettingsStore* store = nullptr;
    SettingsRecord record{};
    CountingConfig config;
};

TEST_F(SettingsStoreTest, DefaultsAfterReset) {
    for (const SettingsRecord* r : {&store->current, &store->pending}) {
        EXPECT_EQ(r->word280, 1u);
        EXPECT_EQ(r->asioSmaller, 0u);
        EXPECT_EQ(r->bufSize2, 5u);
        EXPECT_EQ(r->wideSamples, 1u);
        EXPECT_EQ(r->trimAEnabled, 1u);
        EXPECT_EQ(r->trimBEnabled, 1u);
        EXPECT_EQ(r->midiInLite, 0u);
        EXPECT_EQ(r->word316, 1u);
        EXPECT_EQ(r->word320, 0u);
        EXPECT_EQ(r->rateTable[0].rate, 0);
    }
    EXPECT_EQ(store->users, 0);
    EXPECT_FALSE(store->IsInUse());
}

// Each case changes one field of a copy of the defaults; `equal` says whether
// the streaming comparison still finds the records equal.
TEST_F(SettingsStoreTest, ComparisonOfTheStreamingPart) {
    const struct {
        const char* what;
        void (*change)(SettingsRecord*);
        bool equal;
    } cases[] = {
        {"trim A off on both sides, different values",
         [](SettingsRecord* r) { r->trimAMs = 7; }, true},
        {"trim A value with the trim on", [](SettingsRecord* r) { r->trimAMs = 7; }, false},
        {"trim A switched off", [](SettingsRecord* r) { r->trimAEnabled = 0; }, false},
        {"trim B value", [](SettingsRecord* r) { r->trimBMs = -3; }, false},
        {"buffer-size index", [](SettingsRecord* r) { r->bufSize2 = 6; }, false},
        {"word280 1 against 7", [](SettingsRecord* r) { r->word280 = 7; }, true},
        {"word280 cleared", [](SettingsRecord* r) { r->word280 = 0; }, false},
        {"asioSmaller 1 against 2", [](SettingsRecord* r) { r->asioSmaller = 2; }, true},
        {"wide samples", [](SettingsRecord* r) { r->wideSamples = 0; }, true},
        {"rate table", [](SettingsRecord* r) { r->rateTable[0].rate = 44100; }, true},
        {"restart part", [](SettingsRecord* r) { r->midiInLite = 1; }, true},
    };
    for (size_t i = 0; i < ARRAYSIZE(cases); i++) {
        SettingsRecord a = store->current, b = store->current;
        a.asioSmaller = 1;
        b.asioSmaller = 1;
        if (i == 0) a.trimAEnabled = b.trimAEnabled = 0;
        cases[i].change(&b);
        EXPECT_EQ(CompareSettingsBlocks(&a, &b), cases[i].equal) << cases[i].what;
    }
    EXPECT_TRUE(OptionalValueEquals(0, 1, 0, 2));
    EXPECT_TRUE(OptionalValueEquals(1, 5, 2, 5));
    EXPECT_FALSE(OptionalValueEquals(1, 5, 0, 5));
    EXPECT_FALSE(OptionalValueEquals(1, 5, 1, 6));
}

TEST_F(SettingsStoreTest, CommitWhileIdleTakesEffectAtOnce) {
    const struct {
        void (*change)(SettingsRecord*);
        ULONG status;
    } cases[] = {
        {[](SettingsRecord* r) { r->bufSize2 = 8; }, 0},
        {[](SettingsRecord* r) { r->midiInLite = 1; }, SETTINGS_STATUS_RESTART},
        {[](SettingsRecord* r) { r->word316 = 0; }, SETTINGS_STATUS_RESTART},
        {[](SettingsRecord* r) { r->word320 = 4; }, SETTINGS_STATUS_RESTART},
    };
    for (const auto& c : cases) {
        SetUp();
        SettingsRecord written = store->pending;
        c.change(&written);
        int before = config.notifications;
        EXPECT_EQ(CommitSettings(&config, &written), c.status);
        EXPECT_EQ(config.notifications, before + 1) << "every write notifies";
        EXPECT_EQ(memcmp(&store->current, &written, SETTINGS_STREAMING_PART_BYTES), 0);
        EXPECT_EQ(memcmp(&store->pending, &written, sizeof(written)), 0);
        // The restart part of the record in force does not change on a write.
        EXPECT_EQ(store->current.midiInLite, 0u);
    }
}

TEST_F(SettingsStoreTest, WrittenIndexAboveNineIsStoredAsNine) {
    record.bufSize2 = 12;
    CommitSettings(&config, &record);
    EXPECT_EQ(store->pending.bufSize2, 9u);
    EXPECT_EQ(store->current.bufSize2, 9u);
}

// A written trim is brought into the settings program's range for the
// written level: -L..L with L = ms per transfer x transfers primed, 0 when
// the trim is off.
TEST_F(SettingsStoreTest, WrittenTrimsAreLimitedToTheLevelsPrimedTime) {
    const struct {
        ULONG bufSize2;
        ULONG enabled;
        LONG trim;
        LONG stored;
    } cases[] = {
        {5, 1, 30, 8},       {5, 1, -30, -8},      {5, 1, 7, 7},         {5, 0, 30, 0},      {0, 1, INT_MIN, -2},
        {9, 1, INT_MAX, 42}, {12, 1, INT_MAX, 42}, {3, 1, -1000000, -5}, {9, 0, INT_MIN, 0}, {7, 1, -16, -16},
    };
    for (const auto& c : cases) {
        SetUp();
        record.bufSize2 = c.bufSize2;
        record.trimAEnabled = c.enabled;
        record.trimAMs = c.trim;
        record.trimBEnabled = c.enabled;
        record.trimBMs = c.trim;
        CommitSettings(&config, &record);
        EXPECT_EQ(store->pending.trimAMs, c.stored) << c.bufSize2 << " " << c.trim;
        EXPECT_EQ(store->pending.trimBMs, c.stored) << c.bufSize2 << " " << c.trim;
        EXPECT_EQ(store->current.trimAMs, c.stored) << c.bufSize2 << " " << c.trim;
        EXPECT_EQ(store->pending.trimAEnabled, c.enabled) << "the flags stay as written";
    }
}

TEST_F(SettingsStoreTest, CommitWithUsersIsDeferredToTheLastUser) {
    store->AddUser();
    store->AddUser();
    record.bufSize2 = 2;
    record.wideSamples = 0;
    EXPECT_EQ(CommitSettings(&config, &record), SETTINGS_STATUS_DEFERRED);
    EXPECT_EQ(store->current.bufSize2, 5u);
    // A user leaves while another stays: still pending, status 1.
    EXPECT_EQ(store->RemoveUser(), SETTINGS_STATUS_DEFERRED);
    EXPECT_EQ(store->current.bufSize2, 5u);
    // The last user leaves: the status is computed before the copy.
    EXPECT_EQ(store->RemoveUser(), SETTINGS_STATUS_DEFERRED);
    EXPECT_EQ(store->current.bufSize2, 2u);
    EXPECT_EQ(store->current.wideSamples, 0u);
    EXPECT_EQ(store->Differs(), 0u);
}

TEST_F(SettingsStoreTest, DeferredWriteStatusCombinations) {
    const struct {
        void (*change)(SettingsRecord*);
        ULONG status;
    } cases[] = {
        {[](SettingsRecord* r) { r->wideSamples = 0; }, 0},
        {[](SettingsRecord* r) { r->rateTable[1].offsetSamples = 99; }, 0},
        {[](SettingsRecord* r) { r->bufSize2 = 1; }, SETTINGS_STATUS_DEFERRED},
        {[](SettingsRecord* r) { r->bufSize2 = 1; r->midiInLite = 1; }, SETTINGS_STATUS_DEFERRED | SETTINGS_STATUS_RESTART},
    };
    for (const auto& c : cases) {
        SetUp();
        store->AddUser();
        SettingsRecord written = store->pending;
        c.change(&written);
        EXPECT_EQ(CommitSettings(&config, &written), c.status);
        EXPECT_EQ(store->RemoveUser(), c.status);
        // The streaming part is in force now, the restart part still is not.
        EXPECT_EQ(memcmp(&store->current, &written, SETTINGS_STREAMING_PART_BYTES), 0);
        EXPECT_EQ(store->current.midiInLite, 0u);
    }
}

}  // namespace
