// What the settings program computes, apart from any window or device: the
// ASIO buffer-size line, the trim limits, the indicator rows, the merged
// write status, the controller-name rule and the command line.
#include <gtest/gtest.h>

#include "settings/rate_tables.h"

#include "../../settings/buffer_display.h"
#include "../../settings/command_args.h"
#include "../../settings/control_client.h"

namespace {

// Keeps the low byte of each UTF-16 unit, so the result equals the text only for ASCII. Test texts
// passed through it must stay in that range.
std::string Utf8(const CString& text) {
    std::string out;
    for (int i = 0; i < text.GetLength(); ++i) out += char(text.GetAt(i));
    return out;
}

TEST(SettingsRules, AsioBufferFramesFollowRateModeLevelAndUnits) {
    struct Case {
        LONG units, rate;
        bool smaller;
        LONG level, frames;
    };
    std::vector<Case> cases;
    // Indexed by level, for one unit at 44,100 Hz. Levels 0 to 3 share a size, and each
    // smaller-mode entry is two thirds of the normal one: 144 gives 96, 864 gives 576.
    const LONG normal44[] = {144, 144, 144, 144, 288, 288, 432, 576, 720, 864};
    const LONG smaller44[] = {96, 96, 96, 96, 192, 192, 288, 384, 480, 576};
    for (LONG level = 0; level <= 9; ++level) {
        cases.push_back({1, 44100, false, level, normal44[level]});
        cases.push_back({1, 44100, true, level, smaller44[level]});
    }
    // Two, three and four units scale the one-unit size by 1.5, 2 and 2.5 before rounding up to
    // 16. At 44,100 Hz, normal mode, 144 becomes 216 and then 224, 288 stays, and 360 becomes 368.
    const Case more[] = {
        // 48,000 Hz, smaller mode: 168 and 280 round up to multiples of 16.
        {1, 48000, true, 0, 112},
        {2, 48000, true, 0, 176},
        {3, 48000, true, 0, 224},
        {4, 48000, true, 0, 288},
        {2, 44100, false, 0, 224},
        {3, 44100, false, 0, 288},
        {4, 44100, false, 0, 368},
        {0, 44100, false, 0, 144},
        // Counts outside 0 to 4 leave the size unscaled.
        {5, 44100, false, 9, 864},
        {-1, 48000, false, 1, 160},
        {1, 88200, false, 0, 288},
        {1, 96000, true, 0, 224},
        {1, 192000, false, 0, 672},
        {1, 192000, true, 4, 928},
        // Above 192,000 Hz: c = (34 or 24 x rate + 9,999) / 10,000, to 16.
        {1, 384000, false, 0, 1312},
        {1, 384000, true, 0, 928},
        // A level above 9 reads the tables at 9.
        {1, 44100, false, 12, 864},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    // Every case runs through the same expectation, so the message carries all four inputs to tell
    // which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(AsioBufferFrames(c.units, c.rate, c.smaller, c.level), c.frames)
            << c.units << " units, " << c.rate << " Hz, " << (c.smaller ? "smaller" : "normal") << ", level "
            << c.level;
}

TEST(SettingsRules, LevelTablesAreTheKernelDriversTables) {
    // The expected values are read from the tables and not typed in, so a change to a table must
    // be matched by the functions. The last index is included.
    for (LONG level = 0; level <= LONG(BUFFER_SIZE_INDEX_MAX); ++level) {
        EXPECT_EQ(LevelMsPerTransfer(level), MsPerTransfer[level]) << level;
        EXPECT_EQ(LevelPrimeTransferCount(level), PrimeTransferCount[level]) << level;
    }
}

TEST(SettingsRules, TrimLimitsFollowTheLevelAsTheKernelDriverLimitsThem) {
    struct Case {
        ULONG level;
        ULONG aEnabled;
        LONG aMs;
        ULONG bEnabled;
        LONG bMs;
        LONG expectA, expectB;
    };
    // Each level has one limit, applied to both signs: at level 5 it is 8, so 30 becomes 8 and -30
    // becomes -8, while 7 passes. A trim that is not enabled comes out as 0 whatever value it
    // held, as with 30 in the second row and -50 in the fourth.
    const Case cases[] = {
        {5, 1, 30, 1, -30, 8, -8},
        {5, 0, 30, 1, 7, 0, 7},
        {0, 1, 3, 1, -2, 2, -2},
        {9, 1, 50, 0, -50, 42, 0},
        {7, 1, -16, 1, 16, -16, 16},
        // Above 9, also past the signed range, the limit is level 9's.
        {12, 1, 100, 1, -100, 42, -42},
        {0xFFFFFFFFu, 1, 100, 1, 1, 42, 1},
    };
    for (const Case& c : cases) {
        SettingsRecord record = {};
        record.bufSize2 = c.level;
        record.trimAEnabled = c.aEnabled;
        record.trimAMs = c.aMs;
        record.trimBEnabled = c.bEnabled;
        record.trimBMs = c.bMs;
        // Copied before either function runs, so both start from the same unlimited values.
        SettingsRecord kernel = record;
        // The two functions share a name and differ in their parameter: this one takes a
        // reference, the kernel driver's takes a pointer.
        ApplyTrimLimits(record);
        ::ApplyTrimLimits(&kernel);
        EXPECT_EQ(record.trimAMs, c.expectA) << "level " << c.level;
        EXPECT_EQ(record.trimBMs, c.expectB) << "level " << c.level;
        // The constants above pin the numbers themselves; these two comparisons also tie the
        // program to the driver's function, so neither can change its limits alone.
        EXPECT_EQ(record.trimAMs, kernel.trimAMs) << "level " << c.level;
        EXPECT_EQ(record.trimBMs, kernel.trimBMs) << "level " << c.level;
    }
}

TEST(SettingsRules, MarksTradeRealTimeForStability) {
    struct Case {
        int position;
        bool smaller;
        int realTime, stability;
    };
    // With a highest position of 9 the two marks add up to 12 in every row. Each step to the right
    // moves one mark from real time to stability, and smaller mode moves one back: position 0
    // gives 10 and 2, or 11 and 1 when smaller.
    const Case cases[] = {{0, true, 11, 1}, {0, false, 10, 2}, {9, false, 1, 11}, {9, true, 2, 10}, {5, false, 5, 7}};
    for (const Case& c : cases) {
        const PerformanceMarks marks = PerformanceMarksFor(9, c.position, c.smaller);
        EXPECT_EQ(marks.realTime, c.realTime) << c.position << (c.smaller ? " smaller" : " normal");
        EXPECT_EQ(marks.stability, c.stability) << c.position << (c.smaller ? " smaller" : " normal");
    }
}

TEST(SettingsRules, MergedStatusPrefersRestartOverDeferred) {
    struct Case {
        std::vector<ULONG> replies;
        ULONG merged;
    };
    // A reply of 3 counts as 2, and 2 outranks 1 in whichever order they come. Replies are values
    // and not bit masks: 7 has the bit of 2 set, yet 7 followed by 1 ends at 1.
    const Case cases[] = {
        {{1, 3}, 2}, {{1, 0}, 1}, {{0, 0, 0}, 0}, {{2}, 2}, {{3, 1}, 2}, {{0, 1, 0}, 1}, {{7, 1}, 1}, {{2, 1, 0}, 2},
    };
    for (const Case& c : cases) {
        // Folds the replies from 0, one per unit of the list, so a later and lower reply must not
        // pull the result down: 2, 1, 0 stays at 2.
        ULONG merged = 0;
        for (ULONG reply : c.replies) merged = MergeSettingsStatus(merged, reply);
        EXPECT_EQ(merged, c.merged) << testing::PrintToString(c.replies);
    }
}

// Without a byteLength the field gets twice the character count, 20 for "USB Host 0". A given
// length may be shorter than the text, which lets a test put characters past the counted part.
HostControllerName Name(const char16_t* text, ULONG byteLength = ~0u) {
    HostControllerName name = {};
    ULONG length = 0;
    // The copy stops only at the terminator, so the text must fit the name field. The rest of the
    // field stays zero from the initialiser.
    for (; text[length]; ++length) name.name[length] = WCHAR(text[length]);
    name.byteLength = byteLength == ~0u ? length * 2 : byteLength;
    return name;
}

// A byteLength of 4 covers two characters, which is why "AB1" and "ab2" count as equal below: the
// digits lie past it.
TEST(SettingsRules, ControllerNamesCompareWithoutAsciiCase) {
    EXPECT_FALSE(HostControllerNamesDiffer(Name(u"USB Host 0"), Name(u"usb hOST 0")));
    EXPECT_TRUE(HostControllerNamesDiffer(Name(u"USB Host 0"), Name(u"USB Host 1")));
    // One name being the start of the other is not a match; the lengths are 16 and 20 bytes.
    EXPECT_TRUE(HostControllerNamesDiffer(Name(u"USB Host"), Name(u"USB Host 0")));
    // Only the letters A to Z fold: E-acute and e-acute differ.
    EXPECT_TRUE(HostControllerNamesDiffer(Name(u"\u00C9"), Name(u"\u00E9")));
    // Bytes past byteLength do not count, and no more than the name field.
    EXPECT_FALSE(HostControllerNamesDiffer(Name(u"AB1", 4), Name(u"ab2", 4)));
    HostControllerName a = Name(u"X", 0xFFFFFFFFu);
    HostControllerName b = Name(u"x", 0xFFFFFFFFu);
    EXPECT_FALSE(HostControllerNamesDiffer(a, b));
}

TEST(SettingsRules, UnitsJoinWhenSpeedAndControllerAgree) {
    struct Case {
        bool answered;
        ULONG highSpeed;
        bool namesDiffer;
        bool joins;
    };
    // A unit that answered high speed joins when the controller names agree; one that answered
    // otherwise joins when they differ. Without an answer the highSpeed value is disregarded and
    // the unit is treated as not high speed, so the last row does not join although its values
    // match the first.
    const Case cases[] = {
        {true, 1, false, true},  {true, 1, true, false}, {true, 0, true, true},
        {true, 0, false, false}, {false, 0, true, true}, {false, 1, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnitJoinsMaster(c.answered, c.highSpeed, c.namesDiffer), c.joins)
            << c.answered << " " << c.highSpeed << " " << c.namesDiffer;
}

TEST(SettingsRules, CommandLineSplitsAsTheRuntimeSplitsIt) {
    struct Case {
        const wchar_t* line;
        std::vector<std::string> arguments;
    };
    // Backslashes are special only before a quote. Three and a quote give one backslash and a
    // literal quote; two and a quote give one backslash and open a quoted part, so the blank in "f
    // g" stays. A doubled quote inside quotes is a literal quote, a pair on its own is an empty
    // argument, and an empty line still yields one empty argument.
    const Case cases[] = {
        {L"Kxdp7394.dat DrvConfig 0", {"Kxdp7394.dat", "DrvConfig", "0"}},
        {L"Kxdp7394.dat DrvConfig \"\" 0", {"Kxdp7394.dat", "DrvConfig", "", "0"}},
        {L"\"C:\\Program Files\\K.dat\" \t a\"b c\"d  ", {"C:\\Program Files\\K.dat", "ab cd"}},
        {L"p a\\\\b \\\"x\\\" c\\\\\\\"d e\\\\\"f g\"", {"p", "a\\\\b", "\"x\"", "c\\\"d", "e\\f g"}},
        {L"p \"a\"\"b\" \"\"", {"p", "a\"b", ""}},
        {L"C:\\x\\p.dat", {"C:\\x\\p.dat"}},
        {L"", {""}},
    };
    for (const Case& c : cases) {
        // The first call has no array and only counts; the second fills an array of that size and
        // must report the same count.
        std::vector<CString> split(size_t(AfxSplitCommandLine(c.line, nullptr, 0)));
        EXPECT_EQ(AfxSplitCommandLine(c.line, split.data(), int(split.size())), int(split.size()));
        std::vector<std::string> got;
        for (const CString& a : split) got.push_back(Utf8(a));
        EXPECT_EQ(got, c.arguments) << Utf8(CString(c.line));
    }
}

// The arguments after the program name, as the framework hands them over.
void Parse(CCommandLineInfo& info, const std::vector<const wchar_t*>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const wchar_t* param = arguments[i];
        // The flag mark is cut off before the call. An empty argument has the terminator as its
        // first character, so it goes on as a plain, empty one.
        const bool flag = param[0] == L'-' || param[0] == L'/';
        info.ParseParam(flag ? param + 1 : param, flag, i + 1 == arguments.size());
    }
}

TEST(SettingsRules, ArgumentsFillWithoutGapsAndFlagsStayOut) {
    struct Case {
        std::vector<const wchar_t*> arguments;
        std::vector<std::string> leading;
    };
    // Flags and empty arguments take no slot, so what follows them moves up. Ten slots exist: of
    // twelve arguments "k" and "l" are dropped.
    const Case cases[] = {
        {{L"DrvConfig", L"0"}, {"DrvConfig", "0"}},
        {{L"/x", L"DrvConfig", L"-Embedding", L"0"}, {"DrvConfig", "0"}},
        {{L"", L"DrvConfig", L"", L"0"}, {"DrvConfig", "0"}},
        {{L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"i", L"j", L"k", L"l"},
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        CCmdArg info;
        Parse(info, c.arguments);
        std::vector<std::string> leading;
        for (int i = 0; i < info.CountLeadingArgs(); ++i) leading.push_back(Utf8(info.GetArg(i)));
        EXPECT_EQ(leading, c.leading) << c.arguments.size() << " arguments";
    }
    CCmdArg info;
    Parse(info, {L"DrvConfig", L"0"});
    // Indexes just outside the ten slots, 0 to 9, answer an empty string.
    EXPECT_TRUE(info.GetArg(-1).IsEmpty());
    EXPECT_TRUE(info.GetArg(10).IsEmpty());
    // The narrow form stores the same text.
    CCmdArg narrow;
    narrow.ParseParam("DrvConfig", FALSE, FALSE);
    narrow.ParseParam("7", FALSE, TRUE);
    EXPECT_EQ(Utf8(narrow.GetArg(0)) + Utf8(narrow.GetArg(1)), "DrvConfig7");
    // A plain argument makes the base class choose FileOpen, so this shows that the narrow form
    // reaches it too.
    EXPECT_EQ(narrow.m_nShellCommand, CCommandLineInfo::FileOpen);
}

// The framework's own flags, for the record of what the subset keeps.
TEST(SettingsRules, KnownFlagsSetTheShellCommand) {
    struct Case {
        std::vector<const wchar_t*> arguments;
        int command;
        BOOL splash;
        std::string file, printer, driver, port;
    };
    // Flags match in either case. After "PT" the plain arguments fill file, printer, driver and
    // port in that order, and a fifth is ignored. Embedding and automation only turn the splash
    // off; an unknown flag changes nothing.
    const Case cases[] = {
        {{L"a.txt"}, CCommandLineInfo::FileOpen, TRUE, "a.txt", "", "", ""},
        {{}, CCommandLineInfo::FileNew, TRUE, "", "", "", ""},
        {{L"/p", L"a.txt"}, CCommandLineInfo::FilePrint, TRUE, "a.txt", "", "", ""},
        {{L"-PT", L"a.txt", L"P", L"D", L"O", L"x"}, CCommandLineInfo::FilePrintTo, TRUE, "a.txt", "P", "D", "O"},
        {{L"/Embedding"}, CCommandLineInfo::FileNew, FALSE, "", "", "", ""},
        {{L"/automation", L"a.txt"}, CCommandLineInfo::FileOpen, FALSE, "a.txt", "", "", ""},
        {{L"/dde"}, CCommandLineInfo::FileDDE, TRUE, "", "", "", ""},
        {{L"/RegServer"}, CCommandLineInfo::AppRegister, TRUE, "", "", "", ""},
        {{L"-Unregister"}, CCommandLineInfo::AppUnregister, TRUE, "", "", "", ""},
        {{L"/unknown", L"a.txt"}, CCommandLineInfo::FileOpen, TRUE, "a.txt", "", "", ""},
    };
    for (const Case& c : cases) {
        CCommandLineInfo info;
        Parse(info, c.arguments);
        const std::string what = c.arguments.empty() ? "(none)" : Utf8(CString(c.arguments[0]));
        EXPECT_EQ(info.m_nShellCommand, c.command) << what;
        EXPECT_EQ(info.m_bShowSplash, c.splash) << what;
        EXPECT_EQ(Utf8(info.m_strFileName), c.file) << what;
        EXPECT_EQ(Utf8(info.m_strPrinterName) + Utf8(info.m_strDriverName) + Utf8(info.m_strPortName),
                  c.printer + c.driver + c.port)
            << what;
    }
}

TEST(SettingsRules, StringFormatAndReplace) {
    CString line;
    line.Format(L"ASIO Buffer Size: %4d samples", 96);
    EXPECT_EQ(Utf8(line), "ASIO Buffer Size:   96 samples");
    // A width never cuts: -12345 keeps its six characters in %4d. The sign counts towards the
    // width in %05d, while the precision in %.2s does cut.
    line.Format(L"[%4d|%-5d|%05d|%s|%.2s|%u|%X|%%]", -12345, 42, -42, L"wide", L"abc", 4000000000u, 0xBEEF);
    EXPECT_EQ(Utf8(line), "[-12345|42   |-0042|wide|ab|4000000000|BEEF|%]");
    CString title(L"__MODEL__ Driver __VERSION__ (__MODEL__)");
    EXPECT_EQ(title.Replace(L"__MODEL__", L"Zentora XL"), 2);
    EXPECT_EQ(title.Replace(L"__VERSION__", L"1.0.2"), 1);
    EXPECT_EQ(Utf8(title), "Zentora XL Driver 1.0.2 (Zentora XL)");
    CString overlap(L"aaaa");
    // Matches are taken left to right without overlap and the result is not searched again;
    // otherwise "aa" would shrink to "a".
    EXPECT_EQ(overlap.Replace(L"aa", L"a"), 2);
    EXPECT_EQ(Utf8(overlap), "aa");
}

}  // namespace
