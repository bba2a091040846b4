// The interlocked routines return what the documentation says: Increment and
// Decrement the new value, Exchange/ExchangeAdd/Or/And/CompareExchange the
// value before the operation.
#include <gtest/gtest.h>
#include <wdm.h>

namespace {

struct InterlockedCase {
    const char* name;
    LONG initial;
    LONG (*operation)(LONG volatile*);
    LONG returned;
    LONG after;
};

const InterlockedCase kCases[] = {
    {"Increment", 5, [](LONG volatile* v) { return InterlockedIncrement(v); }, 6, 6},
    {"Increment wraps", 0x7FFFFFFF, [](LONG volatile* v) { return InterlockedIncrement(v); }, LONG(0x80000000), LONG(0x80000000)},
    {"Decrement to zero", 1, [](LONG volatile* v) { return InterlockedDecrement(v); }, 0, 0},
    {"Decrement below zero", 0, [](LONG volatile* v) { return InterlockedDecrement(v); }, -1, -1},
    {"Exchange", 7, [](LONG volatile* v) { return InterlockedExchange(v, 42); }, 7, 42},
    {"ExchangeAdd", 10, [](LONG volatile* v) { return InterlockedExchangeAdd(v, -3); }, 10, 7},
    {"CompareExchange matching", 3, [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 3); }, 3, 9},
    {"CompareExchange not matching", 4, [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 3); }, 4, 4},
    {"Or", 0x0F, [](LONG volatile* v) { return InterlockedOr(v, 0xF0); }, 0x0F, 0xFF},
    {"And", 0xFF, [](LONG volatile* v) { return InterlockedAnd(v, 0x3C); }, 0xFF, 0x3C},
};

TEST(Interlocked, ReturnValuesAndResults) {
    for (const auto& c : kCases) {
        LONG volatile value = c.initial;
        EXPECT_EQ(c.operation(&value), c.returned) << c.name;
        EXPECT_EQ(value, c.after) << c.name;
    }
    LONGLONG volatile wide = 0x100000000LL;
    EXPECT_EQ(InterlockedIncrement64(&wide), 0x100000001LL);
    EXPECT_EQ(InterlockedCompareExchange64(&wide, 5, 0x100000001LL), 0x100000001LL);
    EXPECT_EQ(wide, 5);
    int a = 0, b = 0;
    PVOID volatile pointer = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &b, &b), &a);  // no match: unchanged
    EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
    EXPECT_EQ(pointer, &b);
}

}  // namespace
