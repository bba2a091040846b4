// A Windows MIDI client: sends and receives MIDI bytes through a unit's MIDI
// filter (Midi1-1) the way a Windows program reaches a kernel-streaming MIDI
// driver from user mode: CreateFile on the filter's device-interface path,
// KsCreatePin on its render or capture streaming pin with the MIDI data
// format, and overlapped IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM whose
// buffers carry KSMUSICFORMAT events. Any bytes may be sent: short messages
// with or without running status, SysEx, real-time bytes.
//
// The caller's thread must run in a Win32 process (zx::win32::Process::Enter).
// Waiting works as in the audio client: with an idle function (the tests
// advance the virtual clock there) it is called whenever nothing completed;
// without one a round waits up to 100 ms of real time.
#pragma once

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "zx/stream_requests.h"

namespace zx::midi {

KSDATAFORMAT MidiDataFormat();

class MidiPin {
public:
    MidiPin() = default;
    ~MidiPin() { Close(); }
    MidiPin(const MidiPin&) = delete;
    MidiPin& operator=(const MidiPin&) = delete;

    // Opens the filter and its streaming pin of the direction with the MIDI
    // format, and runs it. ERROR_SUCCESS or the error of the step that failed.
    DWORD Open(const std::u16string& filterPath, bool capture, std::string* what = nullptr);
    // Reads still queued complete when the pin stops.
    void Close();
    DWORD SetState(KSSTATE state);
    HANDLE Handle() const { return pin_; }

    // Render: the bytes as one event; returns when the port took them all.
    DWORD Send(const std::vector<UCHAR>& bytes, const std::function<void()>& idle = {}, int maxRounds = 5000);

    // Capture: keeps `depth` reads in flight; Pump takes completed ones in.
    DWORD Pump(int depth = 4);
    // Pumps until `count` bytes were received or the rounds run out.
    DWORD Receive(size_t count, const std::function<void()>& idle = {}, int maxRounds = 5000);
    const std::vector<UCHAR>& Received() const { return received_; }

private:
    void WaitRound(const std::vector<HANDLE>& events, const std::function<void()>& idle);

    HANDLE filter_ = INVALID_HANDLE_VALUE;
    HANDLE pin_ = INVALID_HANDLE_VALUE;
    bool capture_ = false;
    std::unique_ptr<zx::ks::StreamRequestRing> reads_;
    std::vector<UCHAR> received_;
};

}  // namespace zx::midi
