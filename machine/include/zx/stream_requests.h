// Overlapped kernel-streaming requests kept in flight on a pin and taken
// back in the order they were issued.
//
// A pin completes its stream requests first in, first out, but a client that
// polls may find several of them complete at once. Taking them back in the
// order of their slots would reorder the data once the slots have been
// reissued a few times (the issue order becomes a rotation of the slots), so
// the ring keeps the issue order and takes requests back oldest first,
// stopping at the first one still pending. A newer request that completed
// waits for the older ones; its data is taken in right after theirs.
//
// The caller's thread must run in a Win32 process.
#pragma once

#include <windows.h>

#include <ks.h>

#include <functional>
#include <vector>

namespace zx::ks {

struct StreamRequest {
    OVERLAPPED overlapped{};
    KSSTREAM_HEADER header{};
    std::vector<UCHAR> data;
};

class StreamRequestRing {
public:
    // `depth` requests with `bytes` of data each.
    StreamRequestRing(size_t depth, size_t bytes);
    // The owner must have waited for the requests in flight (Wait).
    ~StreamRequestRing();
    StreamRequestRing(const StreamRequestRing&) = delete;
    StreamRequestRing& operator=(const StreamRequestRing&) = delete;

    // Takes back completed requests oldest first and calls done for each,
    // stopping at the first one still pending. ERROR_SUCCESS, or the error
    // of a request that failed (taken back; done is not called for it).
    DWORD Harvest(HANDLE pin, const std::function<void(StreamRequest&)>& done);
    // Issues the next free request with `code` (IOCTL_KS_WRITE_STREAM or
    // IOCTL_KS_READ_STREAM) after prepare has filled its header and data.
    // The header's Size and Data are set here. ERROR_SUCCESS or the error.
    DWORD Issue(HANDLE pin, DWORD code, const std::function<void(StreamRequest&)>& prepare);
    // Waits for every request in flight (the pin must have been stopped or
    // be completing them).
    void Wait(HANDLE pin);

    bool Full() const { return inFlight_ == requests_.size(); }
    size_t InFlight() const { return inFlight_; }
    // The event of the oldest request in flight, or null: only its
    // completion lets Harvest take anything back.
    HANDLE OldestEvent() const { return inFlight_ ? requests_[oldest_].overlapped.hEvent : nullptr; }

private:
    std::vector<StreamRequest> requests_;
    size_t oldest_ = 0;    // slot of the oldest request in flight
    size_t inFlight_ = 0;  // requests in flight, in slots oldest_, oldest_ + 1, ...
};

}  // namespace zx::ks
