// Resource identifiers of the settings program: dialog templates, controls,
// strings and the icon. Shared by the program's sources, its resource script
// and the tools that check its dialogs.
#pragma once

// Dialog templates and the icon.
#define IDR_MAINFRAME 128
#define IDD_DRVPROP_DIALOG 102
#define IDD_NODEV_DIALOG 136

// Controls of both dialogs. Five ids name controls the settings dialog's
// template does not hold; their strings exist and are passed over.
#define IDC_BN_MIDI_IN_TYPE 1000
#define IDC_BN_ASIO_MON 1003
#define IDC_BUF_SIZE_SLIDER 1013
#define IDC_BN_AC3 1014
#define IDC_BN_ASIO_SMALLER 1028
#define IDC_COPYRIGHT 1032
#define IDC_VERSION 1033
#define IDC_STATIC_STEINBERG 1034
#define IDC_README 1035
#define IDC_BN_USE_2CH 1036
#define IDC_GRP_ASIO 1037
#define IDC_GRP_BUF_SIZE 1038
#define IDC_GRP_AUDIO_PORT 1039
#define IDC_GRP_DIGITAL_OUT 1040
#define IDC_GRP_MIDI_IN_TYPE 1041
#define IDC_ABB_MAX 1042
#define IDC_MSG_NODEV 1043
#define IDC_APPLY 1044
#define IDC_ABB_MIN 1045
#define IDC_ASIO_BUF_SIZE 1046
#define IDC_LEVEL_LABEL_1 1050
#define IDC_LEVEL_LABEL_2 1051
#define IDC_LEVEL_LABEL_3 1052
#define IDC_LEVEL_LABEL_4 1053
#define IDC_LEVEL_LABEL_5 1054
#define IDC_LEVEL_LABEL_6 1055
#define IDC_LEVEL_LABEL_7 1056
#define IDC_LEVEL_LABEL_8 1057
#define IDC_LEVEL_LABEL_9 1058
#define IDC_LEVEL_LABEL_10 1059
#define IDC_LEVEL_LABEL_11 1060
#define IDC_LEVEL_MARKER 1061
#define IDC_GRP_PERFORMANCE 1062
#define IDC_REAL_TIME_LABEL 1063
#define IDC_STABILITY_LABEL 1064
#define IDC_REAL_TIME_BAR 1101
#define IDC_STABILITY_BAR 1102

// Strings, in every language of the string table.
#define IDS_STR_TITLE 33088
#define IDS_MSG_DEVICE_IN_USE 33090
#define IDS_MSG_POWER_CYCLE 33091
#define IDS_VERSION_LINE 33093
#define IDS_COPYRIGHT 33094
#define IDS_README_PATH 33095
#define IDS_MSG_NODEV 33100
#define IDS_GRP_BUF_SIZE 33101
#define IDS_ABB_MIN 33102
#define IDS_ABB_MAX 33103
#define IDS_GRP_DIGITAL_OUT 33104
#define IDS_BN_AC3 33105
#define IDS_GRP_AUDIO_PORT 33106
#define IDS_BN_USE_2CH 33107
#define IDS_GRP_ASIO 33108
#define IDS_BN_ASIO_SMALLER 33109
#define IDS_BN_ASIO_MON 33110
#define IDS_STATIC_STEINBERG 33111
#define IDS_GRP_MIDI_IN_TYPE 33112
#define IDS_BN_MIDI_IN_TYPE 33113
#define IDS_OK 33114
#define IDS_CANCEL 33115
#define IDS_APPLY 33116
#define IDS_README 33117
#define IDS_REAL_TIME_LABEL 33124
#define IDS_STABILITY_LABEL 33125
#define IDS_ASIO_BUF_SIZE 33127
#define IDS_GRP_PERFORMANCE 33128
// The application title, the caption of the program's message boxes.
#define AFX_IDS_APP_TITLE 0xE000
