// Private request codes of the control device. Every code is built like the
// system's CTL_CODE on device type FILE_DEVICE_UNKNOWN with FILE_ANY_ACCESS;
// all use METHOD_BUFFERED except the three direct-I/O codes. User-mode
// components include this header.
#pragma once

#include <ntdef.h>
#include <stddef.h>

// Units served at once: control devices 1 to MAX_UNITS, and the units one
// ASIO driver object joins.
const ULONG MAX_UNITS = 4;

#define KXWM_CTL_CODE(function, method) ((0x22u << 16) | (0u << 14) | ((function) << 2) | (method))
#define KXWM_METHOD_BUFFERED 0u
#define KXWM_METHOD_OUT_DIRECT 2u

// Device information and settings.
#define IOCTL_GET_INF_PATH 0x222034u
#define IOCTL_GET_DEVICE_IN_USE 0x222038u
#define IOCTL_GET_HOST_CONTROLLER_NAME 0x22203Cu
#define IOCTL_GET_UNIT_CAPS 0x222040u
#define IOCTL_GET_HIGH_SPEED 0x222044u
#define IOCTL_GET_SETTINGS 0x2221E8u
#define IOCTL_SET_SETTINGS 0x2221ECu

// ASIO (with the sample-rate and vendor requests).
#define IOCTL_GET_SAMPLE_RATE 0x222050u
#define IOCTL_ASIO_START 0x22211Cu
#define IOCTL_ASIO_STOP 0x222120u
#define IOCTL_ASIO_RELEASE_BUFFER 0x222124u
#define IOCTL_ASIO_GET_LATENCIES 0x222128u
#define IOCTL_ASIO_GET_BUFFER_SIZES 0x222130u
#define IOCTL_ASIO_GET_SAMPLE_BYTES 0x222138u
#define IOCTL_ASIO_GET_SWITCH_TIME 0x22213Cu
#define IOCTL_ASIO_SET_BUFFER 0x222142u
#define IOCTL_SEND_VENDOR_REQUEST 0x222144u
#define IOCTL_ASIO_GET_PENDING_BUFFER_SIZES 0x22214Cu
#define IOCTL_ASIO_REGISTER_EVENTS 0x222150u
#define IOCTL_ASIO_UNREGISTER_EVENTS 0x222154u
#define IOCTL_ASIO_SET_FRAME_OFFSET 0x222158u
#define IOCTL_ASIO_SET_UNIT_INFO 0x22215Cu
#define IOCTL_ASIO_GET_UNIT_INFO 0x222160u

// IRP-queue streams A (render) and B (capture).
#define IOCTL_RENDER_STREAM_START 0x222054u
#define IOCTL_RENDER_STREAM_STOP 0x222058u
#define IOCTL_RENDER_STREAM_RUN 0x222064u
#define IOCTL_RENDER_STREAM_PAUSE 0x222068u
#define IOCTL_RENDER_STREAM_RESET 0x22206Cu
#define IOCTL_RENDER_STREAM_GET_POSITION 0x222074u
#define IOCTL_RENDER_STREAM_QUEUE 0x22208Au
#define IOCTL_CAPTURE_STREAM_START 0x2220A4u
#define IOCTL_CAPTURE_STREAM_STOP 0x2220A8u
#define IOCTL_CAPTURE_STREAM_RUN 0x2220B4u
#define IOCTL_CAPTURE_STREAM_PAUSE 0x2220B8u
#define IOCTL_CAPTURE_STREAM_RESET 0x2220BCu
#define IOCTL_CAPTURE_STREAM_GET_POSITION 0x2220C0u
#define IOCTL_CAPTURE_STREAM_QUEUE 0x2220DAu

// Cyclic stream C.
#define IOCTL_CYCLIC_STREAM_START 0x2220F4u
#define IOCTL_CYCLIC_STREAM_STOP 0x2220F8u
#define IOCTL_CYCLIC_STREAM_SET_FORMAT 0x2220FCu
#define IOCTL_CYCLIC_STREAM_RUN 0x222104u
#define IOCTL_CYCLIC_STREAM_DISABLE 0x222108u
#define IOCTL_CYCLIC_STREAM_CLEAR_WORD 0x22210Cu
#define IOCTL_CYCLIC_STREAM_SET_FORMAT_ALT 0x222110u
#define IOCTL_CYCLIC_STREAM_DISABLE_ALT 0x222114u

// MIDI out and in.
#define IOCTL_MIDI_OUT_NOP 0x222168u
#define IOCTL_MIDI_OUT_OPEN 0x22216Cu
#define IOCTL_MIDI_OUT_SEND_MESSAGE 0x222170u
#define IOCTL_MIDI_OUT_SEND_BYTES 0x222174u
#define IOCTL_MIDI_OUT_RESET 0x222178u
#define IOCTL_MIDI_OUT_CLOSE 0x22217Cu
#define IOCTL_MIDI_IN_REGISTER 0x222194u
#define IOCTL_MIDI_IN_START 0x222198u
#define IOCTL_MIDI_IN_CHECK_CLIENT 0x22219Cu
#define IOCTL_MIDI_IN_SCAN_ENTRIES 0x2221A0u
#define IOCTL_MIDI_IN_STOP 0x2221A4u
#define IOCTL_MIDI_IN_UNREGISTER 0x2221A8u

// Codes that the router answers itself: success, nothing read or written.
#define IOCTL_NOP_1 0x222230u
#define IOCTL_NOP_2 0x222234u
#define IOCTL_NOP_3 0x222238u
#define IOCTL_NOP_4 0x22223Cu
#define IOCTL_NOP_5 0x222240u

static_assert(IOCTL_GET_INF_PATH == KXWM_CTL_CODE(0x80D, KXWM_METHOD_BUFFERED), "request code layout");
static_assert(IOCTL_ASIO_SET_BUFFER == KXWM_CTL_CODE(0x850, KXWM_METHOD_OUT_DIRECT), "request code layout");
static_assert(IOCTL_RENDER_STREAM_QUEUE == KXWM_CTL_CODE(0x822, KXWM_METHOD_OUT_DIRECT), "request code layout");
static_assert(IOCTL_CAPTURE_STREAM_QUEUE == KXWM_CTL_CODE(0x836, KXWM_METHOD_OUT_DIRECT), "request code layout");
static_assert(IOCTL_NOP_1 == KXWM_CTL_CODE(0x88C, KXWM_METHOD_BUFFERED), "request code layout");

// Device-information records.
struct UnitCaps {
    ULONG word0;           // 1
    UCHAR outputsPerUnit;  // 2
    UCHAR inputsPerUnit;   // 2
    UCHAR byte6;           // 1
    UCHAR byte7;           // 1
};
static_assert(sizeof(UnitCaps) == 8, "UnitCaps is 8 bytes");
static_assert(offsetof(UnitCaps, outputsPerUnit) == 4, "UnitCaps layout");

// The driver key's "InfPath" as stored, after a word the driver does not write.
struct InfPathReply {
    ULONG reserved;
    UCHAR data[1];
};
const ULONG INF_PATH_MAX_BYTES = 243;
