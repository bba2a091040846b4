// The settings dialog on units of the machine: its texts, the slider and
// its labels, the ASIO buffer-size line and the marks, and what Apply, OK
// and Cancel write.
#include "settings_program.h"

#include "../../settings/dialog_texts.h"

namespace zx::test {
namespace {

using Dialog = SettingsProgram;

constexpr LANGID kGerman = 0x0007;

// Expected texts come from StringOf, which loads them through the test's own handle on the same
// resources in the language last set, so both sides follow SetUserInterfaceLanguage. The title is
// checked apart because its placeholder must first be replaced by the model name.
TEST_F(Dialog, ControlsShowTheStringsOfTheUsersLanguage) {
    PlugUnits(1);
    for (LANGID language : {LANGID(0x0409), kGerman}) {
        SCOPED_TRACE(language);
        zx::win32::SetUserInterfaceLanguage(language);
        zx::win32::Program* program = nullptr;
        HWND dialog = OpenSettings(program);
        ASSERT_NE(dialog, nullptr);
        std::string title = StringOf(IDS_STR_TITLE);
        title.replace(title.find("__MODEL__"), 9, "Zentora XL");
        EXPECT_EQ(TextOf(dialog), title);
        for (const ControlText& pair : kSettingsDialogTexts) {
            HWND control = GetDlgItem(dialog, pair.controlId);
            if (!control) continue;  // the template holds no such control
            EXPECT_EQ(TextOf(control), StringOf(UINT(pair.stringId))) << "control " << pair.controlId;
        }
        // Without the install-time values: no version, the table's copyright.
        EXPECT_EQ(ItemText(dialog, IDC_VERSION), "");
        EXPECT_EQ(ItemText(dialog, IDC_COPYRIGHT), StringOf(IDS_COPYRIGHT));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_APPLY)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_README)));
        EXPECT_EQ(GetWindowLongPtrW(dialog, GWL_STYLE) & WS_SYSMENU, 0);
        EndWith(*program, dialog, IDCANCEL);
    }
    // StringOf gives an empty string when a load fails, and two empty texts would compare equal in
    // the loop above; this check would reveal it.
    EXPECT_NE(StringOf(IDS_OK), "") << "strings load in the language last set";
}

TEST_F(Dialog, SliderHasTenLevelsWithNumbersUnderTheirTicks) {
    PlugUnits(1);
    // Set before the program starts, because the dialog takes its first position from the stored
    // choice. Slider positions run from 0 to 9 while the labels count from 1, so position 3 stands
    // over label 4.
    SettingsStore()->pending.bufSize2 = 3;
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    HWND slider = GetDlgItem(dialog, IDC_BUF_SIZE_SLIDER);
    EXPECT_EQ(SendMessageW(slider, TBM_GETRANGEMIN, 0, 0), 0);
    EXPECT_EQ(SendMessageW(slider, TBM_GETRANGEMAX, 0, 0), 9);
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 3);
    for (int k = 0; k <= 9; ++k) EXPECT_EQ(SendMessageW(slider, TBM_GETTIC, k, 0), k) << "one tick per level";

    // Each number's centre stands under its tick, in dialog coordinates.
    auto centreOf = [dialog](HWND control) {
        RECT rect;
        GetWindowRect(control, &rect);
        // A null source window means screen coordinates, which is what GetWindowRect gives. The
        // count is 2 because a RECT is mapped as two points.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
        return (rect.left + rect.right) / 2;
    };
    std::vector<int> ticks;
    for (int k = 0; k <= 9; ++k) {
        // TBM_GETTICPOS answers in the slider's client coordinates, so the tick is mapped to the
        // dialog before it is compared with a label.
        POINT tick = {LONG(SendMessageW(slider, TBM_GETTICPOS, k, 0)), 0};
        MapWindowPoints(slider, dialog, &tick, 1);
        ticks.push_back(tick.x);
    }
    // Strictly rising positions also rule out one failure value returned for several ticks.
    for (int k = 1; k <= 9; ++k) EXPECT_GT(ticks[k], ticks[k - 1]) << "tick " << k;
    for (int k = 0; k <= 9; ++k) {
        // Relies on the label ids being consecutive: k = 0 is label 1 and k = 9 is label 10. The
        // eleventh label must not be visible.
        HWND label = GetDlgItem(dialog, IDC_LEVEL_LABEL_1 + k);
        EXPECT_TRUE(IsWindowVisible(label)) << "label " << k + 1;
        EXPECT_LE(std::abs(centreOf(label) - ticks[k]), 1) << "label " << k + 1;
    }
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_LEVEL_LABEL_11)));
    EXPECT_LE(std::abs(centreOf(GetDlgItem(dialog, IDC_LEVEL_MARKER)) - ticks[5]), 1);
    EndWith(*program, dialog, IDCANCEL);
}

// The ASIO buffer-size line for unit counts and rates the units report
// through the ASIO driver's stored unit information.
TEST_F(Dialog, BufferSizeLineFollowsUnitsRateAndMode) {
    struct Case {
        ULONG units, rate;
        bool smaller;
        int frames;  // at level 0
    };
    // The order matters: the mode changes only between groups of four rows, three times in all,
    // and the button is clicked just there. Within a group the size grows with the unit count, and
    // each size is a multiple of 16, such as 144 = 9 * 16 and 368 = 23 * 16.
    const Case cases[] = {
        {1, 44100, false, 144}, {2, 44100, false, 224}, {3, 44100, false, 288}, {4, 44100, false, 368},
        {1, 44100, true, 96},   {2, 44100, true, 144},  {3, 44100, true, 192},  {4, 44100, true, 240},
        {1, 48000, false, 160}, {2, 48000, false, 240}, {3, 48000, false, 320}, {4, 48000, false, 400},
        {1, 48000, true, 112},  {2, 48000, true, 176},  {3, 48000, true, 224},  {4, 48000, true, 288},
    };
    PlugUnits(1);
    SettingsStore()->pending.bufSize2 = 0;
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    // Follows the tick of the button, which a click toggles, so it must start as the dialog opens:
    // not ticked.
    bool smaller = false;
    for (const Case& c : cases) {
        UnitInfoRecord info = {};
        info.unitCount = c.units;
        info.sampleRate = c.rate;
        // The record is captured by value because the answer is called later, when the dialog
        // refreshes. It replaces the unit information of the one plugged unit, so counts up to
        // four can be tried without plugging more.
        zx::win32::AnswerDeviceControl(ControlDevice(1), IOCTL_ASIO_GET_UNIT_INFO,
                                       [info](void* buffer, ULONG, ULONG length, ULONG_PTR* information) {
                                           memcpy(buffer, &info, sizeof info);
                                           *information = length;
                                           return NTSTATUS(STATUS_SUCCESS);
                                       });
        if (smaller != c.smaller) {
            Click(dialog, IDC_BN_ASIO_SMALLER);  // refreshes at once
            smaller = c.smaller;
        } else {
            // The clock is virtual, so with no click the dialog sees the new record only when the
            // test moves time on; 330 ms is enough for a refresh.
            AdvanceMs(330);  // the refresh timer
        }
        char expected[64];
        // The padding to four places is part of the comparison: 96 gets two spaces before it
        // besides the one after the colon.
        snprintf(expected, sizeof expected, "ASIO Buffer Size: %4d samples", c.frames);
        EXPECT_EQ(ItemText(dialog, IDC_ASIO_BUF_SIZE), expected)
            << c.units << " units, " << c.rate << " Hz" << (c.smaller ? ", smaller" : "");
    }
    zx::win32::ClearDeviceControlAnswers();
    EndWith(*program, dialog, IDCANCEL);
}

// With an ASIO host holding two units, the line shows the size the host is
// offered.
TEST_F(Dialog, BufferSizeLineIsTheSizeAnAsioHostIsOffered) {
    PlugUnits(2);
    // The dialog shows the choice it read; the host is offered the level in
    // force: the same here.
    SettingsStore()->pending.bufSize2 = SettingsStore()->current.bufSize2;
    zx::machine::AsioHost& h = OpenHost();
    ASSERT_TRUE(h.Init());
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    ASIOLong minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(h.Driver()->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    char expected[64];
    // The expected number is asked from the ASIO driver and not written out, so the test fails if
    // the dialog's figure and the driver's drift apart.
    snprintf(expected, sizeof expected, "ASIO Buffer Size: %4d samples", int(preferred));
    EXPECT_EQ(ItemText(dialog, IDC_ASIO_BUF_SIZE), expected);
    EndWith(*program, dialog, IDCANCEL);
}

// In the three states checked, the two bars share twelve marks. The real-time bar has 10 - level
// of them, plus one in the smaller mode: 11 and 1 at level 0 with that mode, 10 and 2 without it,
// and 1 and 11 at level 9 without it.
TEST_F(Dialog, MarksAndBufferSizeFollowTheSliderAndTheSmallerMode) {
    PlugUnits(1);
    SettingsStore()->pending.bufSize2 = 0;
    SettingsStore()->pending.asioSmaller = 1;
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ItemText(dialog, IDC_REAL_TIME_BAR), std::string(11, 'O'));
    EXPECT_EQ(ItemText(dialog, IDC_STABILITY_BAR), "O");
    EXPECT_EQ(ItemText(dialog, IDC_ASIO_BUF_SIZE), "ASIO Buffer Size:   96 samples");
    EXPECT_EQ(SendDlgItemMessageW(dialog, IDC_BN_ASIO_SMALLER, BM_GETCHECK, 0, 0), BST_CHECKED);

    // Unticking the smaller mode moves one mark and raises the size at once.
    Click(dialog, IDC_BN_ASIO_SMALLER);
    EXPECT_EQ(ItemText(dialog, IDC_REAL_TIME_BAR), std::string(10, 'O'));
    EXPECT_EQ(ItemText(dialog, IDC_STABILITY_BAR), "OO");
    EXPECT_EQ(ItemText(dialog, IDC_ASIO_BUF_SIZE), "ASIO Buffer Size:  144 samples");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_APPLY)));

    MoveSlider(dialog, 9);
    EXPECT_EQ(ItemText(dialog, IDC_REAL_TIME_BAR), "O");
    EXPECT_EQ(ItemText(dialog, IDC_STABILITY_BAR), std::string(11, 'O'));
    EXPECT_EQ(ItemText(dialog, IDC_ASIO_BUF_SIZE), "ASIO Buffer Size:  864 samples");
    // Nothing is written before Apply or OK.
    EXPECT_EQ(SettingsStore()->pending.bufSize2, 0u);
    EXPECT_EQ(SettingsStore()->pending.asioSmaller, 1u);
    EndWith(*program, dialog, IDCANCEL);
    EXPECT_EQ(SettingsStore()->pending.bufSize2, 0u) << "Cancel writes nothing";
}

TEST_F(Dialog, OkWritesTheChoicesEvenWithApplyDisabled) {
    PlugUnits(1);
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    // Apply stores level 2 and disables itself. If OK used that disabled state to decide whether
    // to write, the 7 set below would survive.
    MoveSlider(dialog, 2);
    Click(dialog, IDC_APPLY);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_APPLY)));
    EXPECT_EQ(SettingsStore()->pending.bufSize2, 2u);
    // Changed behind the dialog's back: OK writes the dialog's choices again.
    SettingsStore()->pending.bufSize2 = 7;
    EndWith(*program, dialog, IDOK);
    EXPECT_EQ(SettingsStore()->pending.bufSize2, 2u);
    EXPECT_TRUE(zx::win32::MessageBoxes().empty());
}

TEST_F(Dialog, TrimsAreLimitedToTheLevelWhenWritten) {
    struct Case {
        ULONG enabled;
        LONG ms;
        LONG written;
    };
    // At level 5 the limit is 8 ms either way: 30 becomes 8, -30 becomes -8, and 5 fits and stays.
    // A trim that is switched off is written as 0, here in place of 30.
    const Case cases[] = {{1, 30, 8}, {0, 30, 0}, {1, -30, -8}, {1, 5, 5}};
    PlugUnits(1);
    for (const Case& c : cases) {
        SettingsStore()->pending.bufSize2 = 5;
        SettingsStore()->pending.trimAEnabled = c.enabled;
        SettingsStore()->pending.trimAMs = c.ms;
        zx::win32::Program* program = nullptr;
        HWND dialog = OpenSettings(program);
        ASSERT_NE(dialog, nullptr);
        EndWith(*program, dialog, IDOK);
        EXPECT_EQ(SettingsStore()->pending.trimAMs, c.written) << c.enabled << " " << c.ms;
    }
}

TEST_F(Dialog, ALevelAboveNineShowsAsNine) {
    PlugUnits(1);
    SettingsStore()->pending.bufSize2 = 12;
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(SendDlgItemMessageW(dialog, IDC_BUF_SIZE_SLIDER, TBM_GETPOS, 0, 0), 9);
    EXPECT_EQ(ItemText(dialog, IDC_ASIO_BUF_SIZE), "ASIO Buffer Size:  864 samples");
    // The slider was not touched, but OK writes the level it shows, so the stored 12 is replaced
    // by 9.
    EndWith(*program, dialog, IDOK);
    EXPECT_EQ(SettingsStore()->pending.bufSize2, 9u);
}

// Apply's answers: the driver's merged status decides the message.
TEST_F(Dialog, ApplyReportsWhatTheDriverSays) {
    struct Case {
        const char* what;
        std::vector<ULONG> statuses;  // of the first write, and of the retry
        UINT message;                 // 0: none
    };
    const Case cases[] = {
        {"stored", {0}, 0},
        {"restart needed", {2}, IDS_MSG_POWER_CYCLE},
        {"stream clients stay", {1, 1}, IDS_MSG_DEVICE_IN_USE},
        {"stream clients left", {1, 0}, 0},
    };
    PlugUnits(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zx::win32::ClearShellRecords();
        // Shared between the test and the answer, because a vector captured by value would fill up
        // inside the lambda's copy and stay empty here.
        auto writes = std::make_shared<std::vector<ULONGLONG>>();
        zx::win32::AnswerDeviceControl(
            ControlDevice(1), IOCTL_SET_SETTINGS,
            [writes, statuses = c.statuses](void* buffer, ULONG, ULONG length, ULONG_PTR* information) {
                // The index is the number of writes so far, so it must be read before the push
                // below. With {1, 0} the first write gets 1 and the retry 0; further writes would
                // repeat the last entry. An empty list would wrap in size() - 1, so each case
                // needs at least one status.
                static_cast<SettingsBuffer*>(buffer)->status = statuses[std::min(writes->size(), statuses.size() - 1)];
                // The clock counts in units of 100 ns, so 10000 of them make one millisecond.
                writes->push_back(zx::clock::Now() / 10000);
                *information = length;
                return NTSTATUS(STATUS_SUCCESS);
            });
        zx::win32::Program* program = nullptr;
        HWND dialog = OpenSettings(program);
        ASSERT_NE(dialog, nullptr);
        MoveSlider(dialog, 4);  // Apply is enabled by a change
        Click(dialog, IDC_APPLY);
        // Too few and too many writes both fail: status 1 is retried once, even if it comes again,
        // while 0 and 2 are not retried.
        ASSERT_EQ(writes->size(), c.statuses.size());
        if (writes->size() == 2) {
            EXPECT_GE((*writes)[1] - (*writes)[0], 100u) << "the retry waits 100 ms";
        }
        std::vector<zx::win32::MessageBoxRecord> boxes = zx::win32::MessageBoxes();
        if (c.message == 0) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, StringOf(c.message));
            EXPECT_EQ(boxes[0].caption, " ") << "the application title";
            EXPECT_EQ(boxes[0].type, UINT(MB_OK | MB_ICONEXCLAMATION));
        }
        EXPECT_FALSE(program->HasExited());
        EndWith(*program, dialog, IDCANCEL);
        zx::win32::ClearDeviceControlAnswers();
    }
}

// The light-load mode reaches the units only at their next start: the
// kernel driver says so, and the dialog tells the user.
TEST_F(Dialog, ALightLoadChangeAsksForAPowerCycle) {
    PlugUnits(1);
    zx::win32::Program* program = nullptr;
    HWND dialog = OpenSettings(program);
    ASSERT_NE(dialog, nullptr);
    Click(dialog, IDC_BN_MIDI_IN_TYPE);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_APPLY)));
    Click(dialog, IDC_APPLY);
    // No answer is planted in this test, so the status comes from the driver itself. The choice is
    // stored at once even though the units take it up later.
    EXPECT_EQ(SettingsStore()->pending.midiInLite, 1u);
    std::vector<zx::win32::MessageBoxRecord> boxes = zx::win32::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, StringOf(IDS_MSG_POWER_CYCLE));
    EndWith(*program, dialog, IDCANCEL);
}

TEST_F(Dialog, AUnitGoneAtApplyOrOkGivesWayToTheNoDeviceDialog) {
    for (int button : {IDC_APPLY, IDOK}) {
        SCOPED_TRACE(button);
        // Each pass removes its unit below, so the next one needs a new unit.
        PlugUnits(1);
        zx::win32::Program* program = nullptr;
        HWND dialog = OpenSettings(program);
        ASSERT_NE(dialog, nullptr);
        MoveSlider(dialog, 1);
        ASSERT_EQ(machine.RemoveUnit(machine.NextUnit() - 1), STATUS_SUCCESS);
        // The refresh alone only stops updating.
        const std::string line = ItemText(dialog, IDC_ASIO_BUF_SIZE);
        // The refresh timer fires with the unit gone; the line must keep its last text and the
        // program must go on running.
        AdvanceMs(330);
        EXPECT_EQ(ItemText(dialog, IDC_ASIO_BUF_SIZE), line);
        EXPECT_FALSE(program->HasExited());

        // EndWith would not do here, as it waits for an exit that the no-device dialog holds up.
        // The message is posted because SendMessageW would not return until that modal dialog
        // closed.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), LPARAM(GetDlgItem(dialog, button)));
        Idle();
        const std::vector<HWND> windows = VisibleWindows();
        ASSERT_EQ(windows.size(), 2u);
        HWND noDevice = windows.front();
        EXPECT_NE(noDevice, dialog) << "the no-device dialog in front";
        EXPECT_FALSE(IsWindowEnabled(dialog)) << "the settings dialog waits under the no-device dialog";
        EXPECT_EQ(ItemText(noDevice, IDC_MSG_NODEV), StringOf(IDS_MSG_NODEV));
        EndWith(*program, noDevice, IDOK);
        EXPECT_FALSE(IsWindow(dialog)) << "the settings dialog ended with the no-device dialog";
        EXPECT_TRUE(zx::win32::MessageBoxes().empty());
    }
}

}  // namespace
}  // namespace zx::test
