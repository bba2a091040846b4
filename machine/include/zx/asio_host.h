// The reference ASIO host: the part a digital audio workstation plays. It
// reads the ASIO driver list of the registry, creates a driver through COM
// by the class id listed there, and makes the calls a DAW makes: init,
// names, channels, buffer sizes, createBuffers for every channel, start,
// stop, disposeBuffers, Release. Its callbacks play a generated signal on
// every output (a pattern that differs per channel and frame), record every
// input, answer asioMessage queries (it supports reset requests and counts
// them) and time every bufferSwitch against the driver's time stamp of the
// switch. It is written against the Win32, COM and ASIO interfaces only.
//
// ASIO callbacks carry no context: one host at a time receives them (the
// one that created buffers last), as in a real host process.
#pragma once

#include <iasio.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zx::machine {

struct AsioDriverEntry {
    std::string name;       // the subkey of HKLM\SOFTWARE\ASIO
    std::string classText;  // its CLSID value
    std::string description;
    CLSID classId{};
};

// The ASIO driver list in the calling process's registry view.
std::vector<AsioDriverEntry> ReadAsioDriverList();

struct LoopbackResult {
    bool found = false;
    long delay = 0;      // host frames from an output frame to its return on the input
    size_t matched = 0;  // frames compared after the delay
};

struct SwitchRecord {
    long half = 0;
    ULONGLONG position = 0;   // getSamplePosition inside the callback
    ULONGLONG stampNs = 0;    // its time stamp
    LONGLONG latenessNs = 0;  // the performance counter at the call minus the stamp
    bool onCreatorThread = false;
};

class AsioHost {
public:
    AsioHost();
    ~AsioHost();
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // CoCreateInstance of the entry's class, asking for the driver by its
    // class id.
    HRESULT Open(const AsioDriverEntry& entry);
    IASIO* Driver() const { return driver_; }
    // init, then the channel counts and the sample format of the first
    // output; false when init answers ASIOFalse.
    bool Init();
    long Inputs() const { return inputs_; }
    long Outputs() const { return outputs_; }
    int BytesPerSample() const { return bytesPerSample_; }

    // createBuffers for every input and output channel.
    ASIOError CreateBuffers(long frames);
    long BufferFrames() const { return frames_; }
    ASIOError Start();
    ASIOError Stop();
    ASIOError DisposeBuffers();
    // Releases the driver; the result of that Release.
    ULONG Close();

    // Called on the switching thread after the host has played and recorded
    // the half (a test stops from here, for example).
    std::function<void(long half)> afterSwitch;

    // The generated sample of output channel c at output frame f, and the
    // value it comes back as on an input (the significant bits).
    static ASIOLong Generated(long channel, ULONGLONG frame);
    ASIOLong Returned(ASIOLong value) const;

    std::vector<SwitchRecord> Switches() const;
    size_t SwitchCount() const { return switchCount_.load(); }
    std::vector<ASIOLong> Recorded(long input) const;
    // Where input `input` (recorded) returns output `output` (generated),
    // judged on the recorded frames after `skip`.
    LoopbackResult CheckLoopback(long output, long input, size_t skip) const;
    int ResetRequests() const { return resetRequests_.load(); }
    std::vector<long> MessageSelectors() const;

private:
    static void OnBufferSwitch(ASIOLong half, ASIOBool directProcess);
    static void OnSampleRateDidChange(ASIOSampleRate rate);
    static ASIOLong OnAsioMessage(ASIOLong selector, ASIOLong value, void* message, double* opt);
    static ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, ASIOLong half, ASIOBool directProcess);
    void Switch(ASIOTime* time, long half);

    IASIO* driver_ = nullptr;
    long inputs_ = 0;
    long outputs_ = 0;
    int bytesPerSample_ = 4;
    long frames_ = 0;
    DWORD creatorThread_ = 0;
    std::vector<ASIOBufferInfo> buffers_;
    ASIOCallbacks callbacks_{};
    ULONGLONG outputFrame_ = 0;  // the next output frame to generate
    bool firstSwitch_ = true;
    long recordOffset_ = 0;

    mutable std::mutex lock_;
    std::vector<SwitchRecord> switches_;
    std::vector<std::vector<ASIOLong>> recorded_;
    std::vector<long> selectors_;
    std::atomic<size_t> switchCount_{0};
    std::atomic<int> resetRequests_{0};
};

}  // namespace zx::machine
