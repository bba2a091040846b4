// Which string each control of the dialogs shows: the settings dialog sets
// these pairs in this order when it opens (a pair whose control is missing
// is passed over), and the dialog checks use the same table.
#pragma once

#include "resource.h"

struct ControlText {
    int controlId;
    int stringId;
};

inline constexpr ControlText kSettingsDialogTexts[] = {
    {IDC_GRP_MIDI_IN_TYPE, IDS_GRP_MIDI_IN_TYPE},
    {IDC_BN_MIDI_IN_TYPE, IDS_BN_MIDI_IN_TYPE},
    {IDC_GRP_BUF_SIZE, IDS_GRP_BUF_SIZE},
    {IDC_ABB_MIN, IDS_ABB_MIN},
    {IDC_ABB_MAX, IDS_ABB_MAX},
    {IDC_GRP_PERFORMANCE, IDS_GRP_PERFORMANCE},
    {IDC_REAL_TIME_LABEL, IDS_REAL_TIME_LABEL},
    {IDC_STABILITY_LABEL, IDS_STABILITY_LABEL},
    {IDC_GRP_ASIO, IDS_GRP_ASIO},
    {IDC_BN_ASIO_MON, IDS_BN_ASIO_MON},
    {IDC_BN_ASIO_SMALLER, IDS_BN_ASIO_SMALLER},
    {IDC_STATIC_STEINBERG, IDS_STATIC_STEINBERG},
    {IDC_GRP_AUDIO_PORT, IDS_GRP_AUDIO_PORT},
    {IDC_BN_USE_2CH, IDS_BN_USE_2CH},
    {IDC_GRP_DIGITAL_OUT, IDS_GRP_DIGITAL_OUT},
    {IDC_BN_AC3, IDS_BN_AC3},
    {IDC_README, IDS_README},
    {1 /* IDOK */, IDS_OK},
    {2 /* IDCANCEL */, IDS_CANCEL},
    {IDC_APPLY, IDS_APPLY},
};

// The no-device dialog's texts (its caption is the program title).
inline constexpr ControlText kNoDeviceDialogTexts[] = {
    {IDC_MSG_NODEV, IDS_MSG_NODEV},
    {IDC_README, IDS_README},
    {1 /* IDOK */, IDS_OK},
};
