#include "zx/stream_requests.h"

namespace zx::ks {

StreamRequestRing::StreamRequestRing(size_t depth, size_t bytes) : requests_(depth) {
    for (StreamRequest& r : requests_) {
        r.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        r.data.resize(bytes);
    }
}

StreamRequestRing::~StreamRequestRing() {
    for (StreamRequest& r : requests_) CloseHandle(r.overlapped.hEvent);
}

DWORD StreamRequestRing::Harvest(HANDLE pin, const std::function<void(StreamRequest&)>& done) {
    while (inFlight_ > 0) {
        StreamRequest& r = requests_[oldest_];
        DWORD bytes = 0;
        const BOOL ok = GetOverlappedResult(pin, &r.overlapped, &bytes, FALSE);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return ERROR_SUCCESS;
        oldest_ = (oldest_ + 1) % requests_.size();
        inFlight_--;
        if (!ok) return error ? error : ERROR_GEN_FAILURE;
        done(r);
    }
    return ERROR_SUCCESS;
}

DWORD StreamRequestRing::Issue(HANDLE pin, DWORD code, const std::function<void(StreamRequest&)>& prepare) {
    StreamRequest& r = requests_[(oldest_ + inFlight_) % requests_.size()];
    r.header = {};
    r.header.Size = sizeof(KSSTREAM_HEADER);
    r.header.Data = r.data.data();
    prepare(r);
    ResetEvent(r.overlapped.hEvent);
    if (!DeviceIoControl(pin, code, nullptr, 0, &r.header, sizeof(r.header), nullptr, &r.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        const DWORD error = GetLastError();
        return error ? error : ERROR_GEN_FAILURE;
    }
    inFlight_++;
    return ERROR_SUCCESS;
}

void StreamRequestRing::Wait(HANDLE pin) {
    for (; inFlight_ > 0; inFlight_--) {
        DWORD bytes = 0;
        GetOverlappedResult(pin, &requests_[oldest_].overlapped, &bytes, TRUE);
        oldest_ = (oldest_ + 1) % requests_.size();
    }
}

}  // namespace zx::ks
