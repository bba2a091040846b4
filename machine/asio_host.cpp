#include "zx/asio_host.h"

#include <objbase.h>

#include <cstring>

namespace zx::machine {
namespace {

std::atomic<AsioHost*> g_activeHost{nullptr};

// Recording stops here, so a long run keeps its memory bounded.
constexpr size_t kRecordLimit = 1u << 22;

std::string ReadString(HKEY key, const char* name) {
    char text[MAX_PATH] = {};
    DWORD size = sizeof text - 1;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS) return {};
    return text;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

ULONGLONG Join(ASIOULong hi, ASIOULong lo) { return ULONGLONG(hi) << 32 | lo; }

}  // namespace

std::vector<AsioDriverEntry> ReadAsioDriverList() {
    std::vector<AsioDriverEntry> list;
    HKEY asio;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return list;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY entryKey;
        if (RegOpenKeyExA(asio, name, 0, KEY_READ, &entryKey) != ERROR_SUCCESS) continue;
        AsioDriverEntry entry;
        entry.name = name;
        entry.classText = ReadString(entryKey, "CLSID");
        entry.description = ReadString(entryKey, "Description");
        RegCloseKey(entryKey);
        const std::u16string wide = Widen(entry.classText);
        if (CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &entry.classId) == S_OK) list.push_back(entry);
    }
    RegCloseKey(asio);
    return list;
}

AsioHost::AsioHost() {
    callbacks_.bufferSwitch = OnBufferSwitch;
    callbacks_.sampleRateDidChange = OnSampleRateDidChange;
    callbacks_.asioMessage = OnAsioMessage;
    callbacks_.bufferSwitchTimeInfo = OnBufferSwitchTimeInfo;
}

AsioHost::~AsioHost() { Close(); }

HRESULT AsioHost::Open(const AsioDriverEntry& entry) {
    Close();
    return CoCreateInstance(entry.classId, nullptr, CLSCTX_INPROC_SERVER, entry.classId,
                            reinterpret_cast<void**>(&driver_));
}

bool AsioHost::Init() {
    if (!driver_ || driver_->init(nullptr) != ASIOTrue) return false;
    ASIOLong inputs = 0, outputs = 0;
    driver_->getChannels(&inputs, &outputs);
    inputs_ = inputs;
    outputs_ = outputs;
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOFalse;
    if (outputs_ > 0 && driver_->getChannelInfo(&info) == ASE_OK) bytesPerSample_ = info.type == ASIOSTInt16LSB ? 2 : 4;
    return true;
}

ASIOError AsioHost::CreateBuffers(long frames) {
    buffers_.clear();
    for (long c = 0; c < inputs_; ++c) buffers_.push_back({ASIOTrue, ASIOLong(c), {nullptr, nullptr}});
    for (long c = 0; c < outputs_; ++c) buffers_.push_back({ASIOFalse, ASIOLong(c), {nullptr, nullptr}});
    {
        std::lock_guard<std::mutex> guard(lock_);
        recorded_.assign(size_t(inputs_), {});
        switches_.clear();
    }
    g_activeHost = this;
    const ASIOError error =
        driver_->createBuffers(buffers_.data(), ASIOLong(buffers_.size()), ASIOLong(frames), &callbacks_);
    if (error == ASE_OK) frames_ = frames;
    return error;
}

ASIOError AsioHost::Start() {
    outputFrame_ = 0;
    firstSwitch_ = true;
    recordOffset_ = frames_;
    creatorThread_ = GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& r : recorded_) r.clear();
        switches_.clear();
    }
    switchCount_ = 0;
    return driver_->start();
}

ASIOError AsioHost::Stop() { return driver_ ? driver_->stop() : ASE_NotPresent; }

ASIOError AsioHost::DisposeBuffers() {
    const ASIOError error = driver_ ? driver_->disposeBuffers() : ASE_NotPresent;
    if (error == ASE_OK) frames_ = 0;
    return error;
}

ULONG AsioHost::Close() {
    ULONG count = 0;
    if (driver_) count = driver_->Release();
    driver_ = nullptr;
    if (g_activeHost == this) g_activeHost = nullptr;
    return count;
}

ASIOLong AsioHost::Generated(long channel, ULONGLONG frame) {
    // A 24-bit pattern in the upper bytes with a low byte that carries
    // nothing through the 24-bit device.
    const uint32_t v = uint32_t(frame * 7919u + 0x10203u * uint32_t(channel + 1)) & 0xFFFFFFu;
    return ASIOLong(v << 8 | 0x5A);
}

ASIOLong AsioHost::Returned(ASIOLong value) const {
    if (bytesPerSample_ == 2) return ASIOLong(int16_t(uint32_t(value) >> 16));
    return ASIOLong(uint32_t(value) & 0xFFFFFF00u);
}

void AsioHost::OnBufferSwitch(ASIOLong half, ASIOBool directProcess) {
    // As a host does, the plain switch goes through the one with time info.
    AsioHost* host = g_activeHost;
    if (!host) return;
    ASIOTime time{};
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    if (host->driver_->getSamplePosition(&position, &stamp) == ASE_OK) {
        time.timeInfo.samplePosition = position;
        time.timeInfo.systemTime = stamp;
        time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
    }
    OnBufferSwitchTimeInfo(&time, half, directProcess);
}

ASIOTime* AsioHost::OnBufferSwitchTimeInfo(ASIOTime* params, ASIOLong half, ASIOBool directProcess) {
    AsioHost* host = g_activeHost;
    if (host) host->Switch(params, half);
    return params;
}

void AsioHost::OnSampleRateDidChange(ASIOSampleRate rate) {}

ASIOLong AsioHost::OnAsioMessage(ASIOLong selector, ASIOLong value, void* message, double* opt) {
    AsioHost* host = g_activeHost;
    if (!host) return 0;
    {
        std::lock_guard<std::mutex> guard(host->lock_);
        host->selectors_.push_back(selector);
    }
    switch (selector) {
    case kAsioSelectorSupported: return value == kAsioResetRequest || value == kAsioEngineVersion ? 1 : 0;
    case kAsioEngineVersion: return 2;
    case kAsioResetRequest: ++host->resetRequests_; return 1;
    default: return 0;
    }
}

void AsioHost::Switch(ASIOTime* time, long half) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    SwitchRecord record;
    record.half = half;
    record.position = Join(time->timeInfo.samplePosition.hi, time->timeInfo.samplePosition.lo);
    record.stampNs = Join(time->timeInfo.systemTime.hi, time->timeInfo.systemTime.lo);
    record.latenessNs = LONGLONG(now.QuadPart) * 100 - LONGLONG(record.stampNs);
    record.onCreatorThread = GetCurrentThreadId() == creatorThread_;
    const size_t frames = size_t(frames_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The input half of the first switch (inside start) holds nothing
        // recorded yet.
        for (auto& info : buffers_) {
            if (!info.isInput || firstSwitch_) continue;
            auto& into = recorded_[size_t(info.channelNum)];
            if (into.size() + frames > kRecordLimit) continue;
            for (size_t i = 0; i < frames; ++i) {
                ASIOLong v = 0;
                if (bytesPerSample_ == 2) v = static_cast<const int16_t*>(info.buffers[half])[i];
                else std::memcpy(&v, static_cast<const char*>(info.buffers[half]) + 4 * i, 4);
                into.push_back(v);
            }
        }
        switches_.push_back(record);
    }
    for (auto& info : buffers_) {
        if (info.isInput) continue;
        for (size_t i = 0; i < frames; ++i) {
            const ASIOLong v = Generated(info.channelNum, outputFrame_ + i);
            if (bytesPerSample_ == 2) static_cast<int16_t*>(info.buffers[half])[i] = int16_t(uint32_t(v) >> 16);
            else std::memcpy(static_cast<char*>(info.buffers[half]) + 4 * i, &v, 4);
        }
    }
    outputFrame_ += frames;
    firstSwitch_ = false;
    ++switchCount_;
    if (afterSwitch) afterSwitch(half);
}

std::vector<SwitchRecord> AsioHost::Switches() const {
    std::lock_guard<std::mutex> guard(lock_);
    return switches_;
}

std::vector<ASIOLong> AsioHost::Recorded(long input) const {
    std::lock_guard<std::mutex> guard(lock_);
    return size_t(input) < recorded_.size() ? recorded_[size_t(input)] : std::vector<ASIOLong>{};
}

std::vector<long> AsioHost::MessageSelectors() const {
    std::lock_guard<std::mutex> guard(lock_);
    return selectors_;
}

LoopbackResult AsioHost::CheckLoopback(long output, long input, size_t skip) const {
    const std::vector<ASIOLong> recorded = Recorded(input);
    LoopbackResult result;
    if (recorded.size() <= skip) return result;
    // A switch hands the host the input and the output block of one host
    // frame range: recorded frame j (the first switch, inside start, brings
    // no input) is host frame j + N, and the output block of a switch is
    // generated at the host frames it covers. The delay is the round trip as
    // the host measures it.
    const long offset = recordOffset_;
    const long maxDelay = long(skip) + offset;
    for (long d = 0; d <= maxDelay; ++d) {
        bool all = true;
        size_t n = 0;
        for (size_t j = skip; j < recorded.size() && all; ++j, ++n)
            all = recorded[j] == Returned(Generated(output, ULONGLONG(long(j) + offset - d)));
        if (all && n > 0) {
            result.found = true;
            result.delay = d;
            result.matched = n;
            return result;
        }
    }
    return result;
}

}  // namespace zx::machine
