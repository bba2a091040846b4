// The pin lookup of the physical connections.
#include <gtest/gtest.h>

#include "wave/pin_tables.h"

namespace {

TEST(PinTables, LookupByRateAndConnector) {
    const struct {
        const PinTable* table;
        ULONG rate;
        LONG connector;
        LONG expected;
    } cases[] = {
        {&RenderPinTable, 44100, 0, 0},   {&RenderPinTable, 44100, 1, 1},  {&RenderPinTable, 44100, 2, 0},
        {&CapturePinTable, 44100, 0, 0},  {&RenderPinTable, 48000, 0, 0},  {&CapturePinTable, 96000, 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LookupPinIndex(c.table, c.rate, c.connector), c.expected) << c.rate;
    // A table with a base: the threshold decides between base and index + base.
    PinTable table = {2, {{48000, 3, 10}, {48000, 0, 99}}};
    EXPECT_EQ(LookupPinIndex(&table, 48000, 2), 12);
    EXPECT_EQ(LookupPinIndex(&table, 48000, 4), 10);
}

}  // namespace
