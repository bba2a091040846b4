// Host controllers, their frame clock, and the ports' transfer machinery:
// pipes, queued transfers and the frame work that moves isochronous and bulk
// packets between the queued URBs and the attached devices.
#include "usb_private.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "zx/clock.h"

namespace zx::usb {

namespace {
// Upper bound on the records one port keeps. Once that many are stored, Record overwrites the
// oldest, so a long run cannot grow the log further.
constexpr size_t kWireLimit = 65536;
// Used by AsapLead for an endpoint that has had no SetAsapLead call.
constexpr uint32_t kDefaultAsapLead = 2;
}  // namespace

// ---------------------------------------------------------------------------
// The bus thread: control transfers, selections and pipe requests, one after
// the other, on the bus's own schedule.

struct HostController::BusThread {
    BusThread() : thread([this] { Run(); }) {}
    // Stopping does not drop work. Run leaves its loop only when the queue is empty, so items
    // already posted still run before join returns.
    ~BusThread() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        wake.notify_all();
        thread.join();
    }

    // Returns without waiting for the item. An item may itself call Post, because Run holds no
    // lock while the item executes.
    void Post(std::function<void()> item) {
        {
            std::lock_guard<std::mutex> guard(lock);
            work.push_back(std::move(item));
        }
        wake.notify_all();
    }

    void WaitIdle() {
        // An item that waited here would wait for its own busy flag to clear, which happens only
        // after it returns. On the bus thread the call therefore returns at once.
        if (std::this_thread::get_id() == thread.get_id()) return;
        std::unique_lock<std::mutex> guard(lock);
        idle.wait(guard, [&] { return work.empty() && !busy; });
    }

    void Run() {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [&] { return stop || !work.empty(); });
                // The wait ended with nothing queued, so stop must be set. Testing the queue
                // rather than stop is what lets the remaining items drain first.
                if (work.empty()) return;
                item = std::move(work.front());
                work.pop_front();
                // Set under the same lock as the pop. Otherwise WaitIdle could see an empty queue
                // and no busy flag while the item had yet to run.
                busy = true;
            }
            item();
            {
                std::lock_guard<std::mutex> guard(lock);
                busy = false;
            }
            idle.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable wake, idle;
    std::deque<std::function<void()>> work;
    bool busy = false;
    bool stop = false;
    // Declared last so that the mutex, the condition variables, the queue and the flags are
    // constructed before the new thread enters Run and uses them.
    std::thread thread;
};

// ---------------------------------------------------------------------------
// Completion threads: the pipes' completions of one frame end, each pipe's on
// a thread of its own, at DISPATCH_LEVEL.

struct HostController::CompletionThreads {
    static constexpr size_t kThreads = 3;

    // The queue holds pointers into the vector passed to RunGroups. They stay valid because
    // RunGroups does not return until the outstanding count reaches zero.
    struct Worker {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::vector<Completion>*> groups;
        bool stop = false;
        std::thread thread;
    };

    CompletionThreads() {
        for (size_t i = 0; i < kThreads; i++) {
            workers[i] = std::make_unique<Worker>();
            Worker* w = workers[i].get();
            w->thread = std::thread([this, w] { Run(*w); });
        }
    }
    ~CompletionThreads() {
        for (auto& w : workers) {
            {
                std::lock_guard<std::mutex> guard(w->lock);
                w->stop = true;
            }
            w->wake.notify_all();
            w->thread.join();
        }
    }

    // Runs the first group here and the others on the workers; returns once
    // every group has completed.
    void RunGroups(std::vector<std::vector<Completion>>& groups) {
        {
            // The count has to be in place before the first group is queued, or a fast worker
            // would decrement it too early. At least one group is required, since size() - 1 would
            // wrap on an empty list; OnFrameEnd comes here only with two or more.
            std::lock_guard<std::mutex> guard(doneLock);
            outstanding = groups.size() - 1;
        }
        for (size_t i = 1; i < groups.size(); i++) {
            // Groups go round robin over the workers: with five groups, 1, 2 and 3 go to workers
            // 0, 1 and 2, and group 4 goes to worker 0 again, behind group 1. Group 0 stays with
            // the caller.
            Worker& w = *workers[(i - 1) % kThreads];
            {
                std::lock_guard<std::mutex> guard(w.lock);
                w.groups.push_back(&groups[i]);
            }
            w.wake.notify_all();
        }
        CompleteAll(groups[0]);
        std::unique_lock<std::mutex> guard(doneLock);
        allDone.wait(guard, [&] { return outstanding == 0; });
    }

    void Run(Worker& w) {
        for (;;) {
            std::vector<Completion>* group;
            {
                std::unique_lock<std::mutex> guard(w.lock);
                w.wake.wait(guard, [&] { return w.stop || !w.groups.empty(); });
                if (w.groups.empty()) return;
                group = w.groups.front();
                w.groups.pop_front();
            }
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            CompleteAll(*group);
            KeLowerIrql(old);
            {
                // After the last decrement RunGroups may return and its caller may free the
                // groups, so the group must not be touched from here on.
                std::lock_guard<std::mutex> guard(doneLock);
                outstanding--;
            }
            allDone.notify_all();
        }
    }

    std::unique_ptr<Worker> workers[kThreads];
    std::mutex doneLock;
    std::condition_variable allDone;
    size_t outstanding = 0;
};

// ---------------------------------------------------------------------------
// HostController

HostController::HostController(std::u16string name, Speed speed, int ports)
    : name_(std::move(name)),
      speed_(speed),
      busThread_(std::make_unique<BusThread>()),
      alive_(std::make_shared<HostController*>(this)) {
    // Port numbers start at 1, while the vector index starts at 0.
    for (int i = 0; i < ports; i++) ports_.push_back(std::make_unique<Port>(*this, i + 1));
}

// The order matters. Queued bus work finishes while the ports are still whole, then the ports fail
// their transfers and drop their devices, and only then are the threads joined. The pending frame
// callback goes last, cancelled under the lock.
HostController::~HostController() {
    busThread_->WaitIdle();
    for (auto& port : ports_) port->DeletePdo();
    busThread_.reset();
    completionThreads_.reset();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (scheduledId_) zx::clock::Cancel(scheduledId_);
    // The scheduled callback holds only a weak reference to this, so one that fires later finds
    // nothing to lock and does nothing.
    alive_.reset();
}

void HostController::RunOnBusThread(std::function<void()> work) { busThread_->Post(std::move(work)); }

void HostController::WaitForBusThread() { busThread_->WaitIdle(); }

// Frames are counted from clock zero and shifted by the offset. The result is cut to 32 bits, so
// the frame number wraps around.
uint32_t HostController::CurrentFrame() const {
    return static_cast<uint32_t>(zx::clock::Now() / kFrameTime + frameOffset_);
}

void HostController::SetFrameOffset(uint32_t offset) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    frameOffset_ = offset;
}

void HostController::RequestFrameWork() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The next frame boundary strictly after now: at 3.5 frames the work is due at 4, and at
    // exactly 3 frames it is also due at 4, not at once.
    const uint64_t due = (zx::clock::Now() / kFrameTime + 1) * kFrameTime;
    // Several requests within one frame share one callback. A callback set for another time is
    // cancelled below and replaced, so at most one is remembered.
    if (scheduledId_ != 0 && scheduledAt_ == due) return;
    if (scheduledId_ != 0) zx::clock::Cancel(scheduledId_);
    std::weak_ptr<HostController*> alive = alive_;
    scheduledAt_ = due;
    scheduledId_ = zx::clock::Schedule(due, [alive] {
        if (auto self = alive.lock()) (*self)->OnFrameEnd();
    });
}

// Ports are serviced under the lock and the finished IRPs are only collected there. They are
// completed after the lock is released, so completion code does not run with the controller
// locked.
void HostController::OnFrameEnd() {
    // The frame's list reuses the last frame's storage; a frame end run from
    // inside a completion (none does today) would start with a list of its own.
    std::vector<Completion> done;
    done.swap(spareDone_);
    bool more = false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const uint64_t now = zx::clock::Now();
        // The remembered callback is the one now due, so forget it; otherwise RequestFrameWork
        // would try to cancel an event that has already fired. One set for a later time is kept.
        if (scheduledAt_ <= now) scheduledId_ = 0;
        // Service stands on the left of the || so that it runs for each port. The other way round,
        // the first port that wants more frames would keep the later ones from being serviced.
        for (auto& port : ports_) more = port->state().Service(now, done) || more;
    }
    bool pipes = false;
    // True when the completions come from at least two pipes. With an empty list the loop body
    // never runs, so front() is not evaluated.
    for (const Completion& c : done) pipes = pipes || c.pipe != done.front().pipe;
    const uint32_t period = completionThreadPeriod_;
    // With a period of 3, the multi-pipe frame ends numbered 0, 3, 6 and so on use the threads.
    // The counter moves only when the first two conditions hold, so frame ends with a single pipe
    // do not shift the pattern.
    if (pipes && period != 0 && multiPipeFrameEnds_++ % period == 0) {
        // One group per pipe, each in the order the pipe completed.
        std::map<const void*, size_t> index;
        std::vector<std::vector<Completion>> groups;
        for (Completion& c : done) {
            // The index maps a pipe to its place in groups. Completions from pipes A, B, A give
            // the groups {A, A} and {B}.
            auto [it, added] = index.emplace(c.pipe, groups.size());
            if (added) groups.emplace_back();
            groups[it->second].push_back(c);
        }
        done.clear();
        // The worker threads are created on first use, so a controller that never splits a frame
        // end starts none.
        if (!completionThreads_) completionThreads_ = std::make_unique<CompletionThreads>();
        completionThreads_->RunGroups(groups);
    } else {
        CompleteAll(done);
    }
    // Hands the storage back for the next frame end, keeping whichever buffer is larger.
    if (spareDone_.capacity() < done.capacity()) spareDone_.swap(done);
    if (more) RequestFrameWork();
}

// ---------------------------------------------------------------------------
// Port

Port::Port(HostController& controller, int number)
    : controller_(controller), number_(number), state_(std::make_unique<State>(*this)) {}

Port::~Port() = default;

// A port that still holds a device returns its existing PDO and ignores the argument. Unplug
// leaves the device pointer set, so a new device can be plugged in only after DeletePdo has
// cleared it.
PDEVICE_OBJECT Port::Plug(Device& device) {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    State& s = *state_;
    if (s.device) return s.pdo;
    s.device = &device;
    s.connected = true;
    s.suspended = false;
    // High speed needs both sides: a high-speed controller with a device that lacks it, or the
    // reverse, runs at full speed.
    s.speed = controller_.GetSpeed() == Speed::High && device.SupportsHighSpeed() ? Speed::High : Speed::Full;
    s.ResetConfiguration();
    device.Attached(&s, s.speed);
    s.pdo = CreatePhysicalDevice(*this);
    // Without a PDO the attachment is undone, the device is told its link is gone, and the port is
    // free for another Plug.
    if (!s.pdo) {
        s.connected = false;
        device.Attached(nullptr, s.speed);
        s.device = nullptr;
    }
    return s.pdo;
}

// Detach gathers the failed IRPs under the lock, and they are completed after it is released.
void Port::Unplug() {
    std::vector<Completion> done;
    {
        std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
        state_->Detach(done);
    }
    CompleteAll(done);
}

// Unplug comes first so that queued transfers are failed while the pipes still exist. The pointers
// are cleared under the lock, but the device object is deleted outside it. A second call finds a
// null pdo and does nothing more.
void Port::DeletePdo() {
    Unplug();
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
        pdo = state_->pdo;
        state_->pdo = nullptr;
        state_->device = nullptr;
    }
    if (pdo) DeletePhysicalDevice(pdo);
}

PDEVICE_OBJECT Port::Pdo() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    return state_->pdo;
}

bool Port::IsConnected() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    return state_->connected;
}

bool Port::IsSuspended() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    return state_->suspended;
}

Speed Port::ConnectionSpeed() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    return state_->speed;
}

Device* Port::AttachedDevice() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    // The device pointer outlives the connection until DeletePdo, so connected decides whether
    // there is a device to report.
    return state_->connected ? state_->device : nullptr;
}

int Port::SelectedConfiguration() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    return state_->configurationValue;
}

int Port::SelectedAlternateSetting(int interfaceNumber) const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    auto it = state_->interfaces.find(interfaceNumber);
    // -1 stands for an interface that is not open, which keeps it apart from alternate setting 0.
    return it == state_->interfaces.end() ? -1 : it->second.alternateSetting;
}

size_t Port::PendingTransfers() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    return state_->transfers.size();
}

std::vector<WireRecord> Port::Wire() const {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    const auto& wire = state_->wire;
    // Returns the records oldest first. Once the ring has wrapped, wireHead is the oldest slot:
    // after 65538 records it is 2, so slots 2 to 65535 come first and then 0 and 1. Before that
    // wireHead is 0 and the second insert adds nothing.
    std::vector<WireRecord> ordered(wire.begin() + ptrdiff_t(state_->wireHead), wire.end());
    ordered.insert(ordered.end(), wire.begin(), wire.begin() + ptrdiff_t(state_->wireHead));
    return ordered;
}

void Port::ClearWire() {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    state_->wire.clear();
    // Must go back to 0 with the clear, because Record appends without touching wireHead until the
    // ring is full again, and Wire would start from a wrong slot.
    state_->wireHead = 0;
}

void Port::LogIsochronousPayloads(bool on) {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    state_->logIsochronousPayloads = on;
}

void Port::FailControllerNameQuery(bool fail) {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    state_->failControllerName = fail;
}

void Port::FailHighSpeedQuery(bool fail) {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    state_->failHighSpeedQuery = fail;
}

void Port::SetAsapLead(uint8_t endpointAddress, uint32_t frames) {
    std::lock_guard<std::recursive_mutex> guard(controller_.Lock());
    state_->asapLead[endpointAddress] = frames;
}

int Port::BusInterfaceReferences() const { return state_->busInterfaceReferences.load(); }

// ---------------------------------------------------------------------------
// Port::State: the link the device sees

void Port::State::InDataReady(uint8_t endpointAddress) {
    {
        std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
        // The flag is set even when no transfer is queued, so data announced early is still found
        // by a later read. It stays set until ServiceBulk gets a Nak.
        for (auto& [handle, pipe] : pipes)
            if (pipe.endpoint.bEndpointAddress == endpointAddress) pipe.inReady = true;
        // Called from inside the frame work (a loopback), the current pass
        // picks the data up; otherwise the next frame end does.
        if (servicing) return;
    }
    port.Controller().RequestFrameWork();
}

void Port::State::Disconnect() {
    std::vector<Completion> done;
    {
        std::lock_guard<std::recursive_mutex> guard(port.Controller().Lock());
        if (servicing) {
            // The device drops off in the middle of a transaction: the frame
            // work finishes the detach once the device's call has returned.
            detachRequested = true;
            return;
        }
        Detach(done);
    }
    CompleteAll(done);
}

// ---------------------------------------------------------------------------
// Port::State: configuration and pipes

void Port::State::ResetConfiguration() {
    configuration.clear();
    configurationHandle = nullptr;
    configurationValue = 0;
    interfaces.clear();
    pipes.clear();
}

// Safe to repeat, as a port that is not connected returns at once. FailAll must precede
// ResetConfiguration, which destroys the queues. The collected completions still carry the
// addresses of erased pipes; OnFrameEnd uses these only as keys to compare, and they must not be
// dereferenced.
void Port::State::Detach(std::vector<Completion>& done) {
    if (!connected) return;
    connected = false;
    FailAll(USBD_STATUS_DEVICE_GONE, done);
    ResetConfiguration();
    if (device) device->Attached(nullptr, speed);
}

// Setting the state the port already has does nothing. Resuming restarts no earlier transfer,
// because suspending has already failed them.
void Port::State::SetSuspended(bool suspend, std::vector<Completion>& done) {
    if (suspended == suspend) return;
    suspended = suspend;
    // A suspended port moves nothing: what waited on it cannot finish.
    if (suspend) FailAll(USBD_STATUS_DEV_NOT_RESPONDING, done);
}

void Port::State::FailAll(USBD_STATUS status, std::vector<Completion>& done) {
    for (auto& [handle, pipe] : pipes) FailPipe(pipe, status, done);
}

void Port::State::FailPipe(Pipe& pipe, USBD_STATUS status, std::vector<Completion>& done) {
    std::deque<Transfer*> failed;
    // The queue is emptied before any transfer is finished, so the pipe holds no pointer to a
    // transfer that is on its way out.
    failed.swap(pipe.queue);
    for (Transfer* t : failed) {
        t->urb->UrbHeader.Status = status;
        FinishTransfer(pipe, t, StatusFor(status), done);
    }
}

// The caller must already have taken t off the pipe's queue, and must not use it afterwards. The
// IRP is only added to done; whoever owns that list completes it later, outside the lock.
void Port::State::FinishTransfer(Pipe& pipe, Transfer* t, NTSTATUS status, std::vector<Completion>& done) {
    PIRP irp = t->irp;
    // Clearing the cancel routine decides who completes the IRP. A null result means cancellation
    // has already claimed it, so it is neither listed here nor removed from transfers; completing
    // it twice would corrupt it.
    if (!IoSetCancelRoutine(irp, nullptr)) return;  // its cancel routine completes it
    done.push_back({irp, status, 0, &pipe});
    transfers.erase(irp);
}

Pipe* Port::State::FindPipe(USBD_PIPE_HANDLE handle) {
    auto it = pipes.find(handle);
    return it == pipes.end() ? nullptr : &it->second;
}

// Queued transfers end as canceled. The interface entry itself stays, with its alternate setting
// and an empty pipe list, so the interface can be opened again by OpenPipes.
void Port::State::ClosePipes(int interfaceNumber, std::vector<Completion>& done) {
    auto it = interfaces.find(interfaceNumber);
    if (it == interfaces.end()) return;
    for (USBD_PIPE_HANDLE handle : it->second.pipes) {
        if (Pipe* pipe = FindPipe(handle)) FailPipe(*pipe, USBD_STATUS_CANCELED, done);
        pipes.erase(handle);
    }
    it->second.pipes.clear();
}

void Port::State::OpenPipes(int interfaceNumber, PUSB_INTERFACE_DESCRIPTOR descriptor, PUSBD_INTERFACE_INFORMATION info) {
    InterfaceState& state = interfaces[interfaceNumber];
    state.alternateSetting = descriptor->bAlternateSetting;
    state.handle = NewHandle();
    state.pipes.clear();
    info->InterfaceNumber = descriptor->bInterfaceNumber;
    info->AlternateSetting = descriptor->bAlternateSetting;
    info->Class = descriptor->bInterfaceClass;
    info->SubClass = descriptor->bInterfaceSubClass;
    info->Protocol = descriptor->bInterfaceProtocol;
    info->InterfaceHandle = state.handle;
    info->NumberOfPipes = descriptor->bNumEndpoints;
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    PVOID position = reinterpret_cast<UCHAR*>(descriptor) + descriptor->bLength;
    for (UCHAR i = 0; i < descriptor->bNumEndpoints; i++) {
        auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
            USBD_ParseDescriptors(config, config->wTotalLength, position, USB_ENDPOINT_DESCRIPTOR_TYPE));
        if (!endpoint) break;
        // Continue behind the endpoint just found, or the next search would return the same one.
        // Other descriptors in between, such as class-specific ones, are skipped by the type
        // search.
        position = reinterpret_cast<UCHAR*>(endpoint) + endpoint->bLength;
        Pipe pipe;
        pipe.handle = NewHandle();
        pipe.interfaceNumber = interfaceNumber;
        pipe.endpoint = *endpoint;
        // The two transfer type bits have the same values as USBD_PIPE_TYPE: 0 control, 1
        // isochronous, 2 bulk, 3 interrupt. That is why a plain cast is enough.
        pipe.type = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        // The low 11 bits hold the packet size; the bits above them give extra transactions per
        // microframe at high speed. 0x1400 thus yields 0x400, or 1024 bytes.
        p.MaximumPacketSize = endpoint->wMaxPacketSize & 0x7FF;
        p.EndpointAddress = endpoint->bEndpointAddress;
        p.Interval = endpoint->bInterval;
        p.PipeType = pipe.type;
        p.PipeHandle = pipe.handle;
        // A limit set by the caller is kept; only zero is replaced by the default.
        if (p.MaximumTransferSize == 0) p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        state.pipes.push_back(pipe.handle);
        pipes.emplace(pipe.handle, pipe);
    }
}

USBD_PIPE_HANDLE Port::State::NewHandle() {
    // One counter serves pipes and interfaces of all ports, so a handle from one port does not
    // match an entry in another. The first value is 0x5a5500000040.
    static std::atomic<uintptr_t> serial{0};
    // Opaque values that look like pointers and are never dereferenced, so a
    // stale handle is told apart from a live one by lookup alone.
    return reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{0x5a5500000000} + (++serial) * 0x40);
}

// ---------------------------------------------------------------------------
// Port::State: the wire

void Port::State::Record(const WireRecord& record, const uint8_t* data, uint32_t length) {
    WireRecord* slot;
    if (wire.size() < kWireLimit) {
        // The ring's whole storage at once: growing it by doubling would
        // move every record each time.
        if (wire.capacity() < kWireLimit) wire.reserve(kWireLimit);
        slot = &wire.emplace_back();
    } else {
        // When full, the oldest slot is reused and the head moves on: record 65537 lands in slot 0
        // and makes slot 1 the oldest.
        slot = &wire[wireHead];
        wireHead = (wireHead + 1) % kWireLimit;
    }
    // Field by field into the reused slot, whose payload keeps its storage.
    slot->kind = record.kind;
    slot->frame = record.frame;
    slot->microframe = record.microframe;
    slot->endpointAddress = record.endpointAddress;
    slot->setup = record.setup;
    slot->handshake = record.handshake;
    // Stored even when the payload is not, so the log still shows how much an isochronous packet
    // carried.
    slot->length = length;
    if (data && (record.kind != WireRecord::Kind::Isochronous || logIsochronousPayloads))
        slot->data.assign(data, data + length);
    else slot->data.clear();
}

// Without a connected device the answer stays NoResponse with length 0, and the attempt is still
// recorded.
Answer Port::State::ControlOnWire(const SetupPacket& setup, uint8_t* data) {
    WireRecord record;
    record.kind = WireRecord::Kind::Setup;
    record.frame = port.Controller().CurrentFrame();
    record.setup = setup;
    Answer answer{Handshake::NoResponse, 0};
    if (connected && device) {
        // While this is set, a Disconnect made from inside the device's call is deferred instead
        // of tearing the port down under it.
        servicing = true;
        answer = device->Control(setup, data);
        servicing = false;
    }
    // The device cannot report more than the setup packet asked for, which also bounds what Record
    // copies from data.
    if (answer.length > setup.length) answer.length = setup.length;
    record.handshake = answer.handshake;
    const bool moved = answer.handshake == Handshake::Ack;
    Record(record, moved ? data : nullptr, moved && data ? answer.length : 0);
    return answer;
}

// ---------------------------------------------------------------------------
// Port::State: scheduling

uint64_t Port::State::SlotTime() const { return speed == Speed::High ? kMicroframeTime : kFrameTime; }
// A slot is one microframe at high speed, eight to a frame, and a whole frame at full speed.
uint32_t Port::State::SlotsPerFrame() const { return speed == Speed::High ? 8 : 1; }

// Slots are counted from clock zero without the frame offset, so changing the offset does not move
// transfers already scheduled.
uint64_t Port::State::CurrentSlot() const { return zx::clock::Now() / SlotTime(); }

// At high speed slot 83 is 83 / 8 = 10, so frame 10 plus the offset; the remainder 3 is its
// microframe.
uint32_t Port::State::FrameOfSlot(uint64_t slot) const {
    return static_cast<uint32_t>(slot / SlotsPerFrame() + port.Controller().FrameOffset());
}

uint32_t Port::State::AsapLead(uint8_t endpointAddress) const {
    auto it = asapLead.find(endpointAddress);
    return it == asapLead.end() ? kDefaultAsapLead : it->second;
}

// Does one port's work for a frame end and returns whether it needs another. The caller holds the
// controller lock, which is recursive so that the device can call back into the link on the same
// thread.
bool Port::State::Service(uint64_t now, std::vector<Completion>& done) {
    if (!connected || suspended) return false;
    servicing = true;
    // The slot now in progress. Slots below it have passed completely, and only those are
    // serviced.
    const uint64_t endSlot = now / SlotTime();
    // OUT before IN, so that what a device loops back within one frame is
    // there when the IN packet of that frame is taken. The device's calls
    // add or remove no pipe (selections run on the bus thread under the
    // same lock).
    for (const bool in : {false, true}) {
        for (auto& [handle, pipe] : pipes) {
            if (!connected) break;
            if (bool(USB_ENDPOINT_DIRECTION_IN(pipe.endpoint.bEndpointAddress)) != in) continue;
            if (pipe.type == UsbdPipeTypeIsochronous) ServiceIsochronous(pipe, endSlot, done);
            else if (pipe.type == UsbdPipeTypeBulk || pipe.type == UsbdPipeTypeInterrupt) ServiceBulk(pipe, done);
        }
    }
    servicing = false;
    // Carried out after the loops because Detach clears pipes, which they iterate over.
    if (detachRequested) {
        detachRequested = false;
        Detach(done);
    }
    return NeedsFrames();
}

// Lets the frame clock rest when nothing can move. A queued isochronous transfer needs frames
// regardless, but an IN bulk or interrupt pipe waits until InDataReady asks for the work. Halted
// pipes do not count.
bool Port::State::NeedsFrames() const {
    if (!connected || suspended) return false;
    for (const auto& [handle, pipe] : pipes) {
        if (pipe.queue.empty() || pipe.halted) continue;
        if (pipe.type == UsbdPipeTypeIsochronous) return true;
        if (USB_ENDPOINT_DIRECTION_OUT(pipe.endpoint.bEndpointAddress) || pipe.inReady) return true;
    }
    return false;
}

void Port::State::ServiceIsochronous(Pipe& pipe, uint64_t endSlot, std::vector<Completion>& done) {
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.endpoint.bEndpointAddress);
    while (!pipe.queue.empty() && connected) {
        Transfer* t = pipe.queue.front();
        auto& iso = t->urb->UrbIsochronousTransfer;
        // Catches up on each slot that has passed since the last call. With startSlot 100, 8
        // packets and endSlot 104, packets 0 to 3 go now; the transfer completes once endSlot
        // reaches 108.
        while (t->serviced < t->packets && t->startSlot + t->serviced < endSlot && connected) {
            const uint32_t i = t->serviced++;
            const uint64_t slot = t->startSlot + i;
            USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
            // A packet runs up to the next packet's offset, and the last one up to the end of the
            // buffer: offsets 0, 192, 384 with length 576 give 192 bytes each. Offsets must not
            // decrease or exceed the length, or the unsigned subtraction wraps.
            const uint32_t next = i + 1 < t->packets ? iso.IsoPacket[i + 1].Offset : t->length;
            const uint32_t size = next - packet.Offset;
            BusSlot when;
            when.frame = FrameOfSlot(slot);
            when.microframe = static_cast<uint32_t>(slot % SlotsPerFrame());
            when.start = slot * SlotTime();
            when.end = when.start + SlotTime();
            uint8_t* data = t->buffer + packet.Offset;
            Answer answer = in ? device->IsochronousIn(pipe.endpoint.bEndpointAddress, when, data, size)
                               : device->IsochronousOut(pipe.endpoint.bEndpointAddress, when, data, size);
            if (answer.length > size) answer.length = size;
            packet.Status = PacketStatus(answer.handshake);
            // Length is a result for IN packets only, and a failed one counts as 0 bytes. For OUT
            // the field is left as it was.
            if (in) packet.Length = packet.Status == USBD_STATUS_SUCCESS ? answer.length : 0;
            if (packet.Status != USBD_STATUS_SUCCESS) iso.ErrorCount++;
            WireRecord record;
            record.kind = WireRecord::Kind::Isochronous;
            record.frame = when.frame;
            record.microframe = when.microframe;
            record.endpointAddress = pipe.endpoint.bEndpointAddress;
            record.handshake = answer.handshake;
            Record(record, data, in ? packet.Length : size);
        }
        // Later packets are not due yet. Leaving the outer loop also holds back the transfers
        // queued behind, which keeps them in order.
        if (t->serviced < t->packets) break;
        // The last packet's frame has passed: the transfer is done.
        uint32_t received = 0;
        for (uint32_t i = 0; i < t->packets; i++) received += iso.IsoPacket[i].Length;
        if (in) iso.TransferBufferLength = received;
        // The transfer fails only if each packet failed. With 7 of 8 failed it still succeeds, and
        // the caller finds the errors in ErrorCount and the packet statuses.
        const bool allFailed = iso.ErrorCount == t->packets;
        iso.Hdr.Status = allFailed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
        pipe.queue.pop_front();
        FinishTransfer(pipe, t, allFailed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, done);
    }
}

// Moves as many packets as the device accepts in one call, across several transfers, until the
// queue is empty, the device answers Nak or the pipe halts. Progress is kept in t->done, so a
// transfer can span several frame ends.
void Port::State::ServiceBulk(Pipe& pipe, std::vector<Completion>& done) {
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.endpoint.bEndpointAddress);
    // The minimum of 1 guards against an endpoint that declares size 0: chunks would be empty and
    // t->done would never advance.
    const uint32_t maxPacket = std::max<uint32_t>(1, pipe.endpoint.wMaxPacketSize & 0x7FF);
    while (!pipe.queue.empty() && !pipe.halted && connected) {
        Transfer* t = pipe.queue.front();
        auto& bulk = t->urb->UrbBulkOrInterruptTransfer;
        if (in && !pipe.inReady) return;
        bool finished = false;
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        // The body runs at least once, so a zero-length transfer still puts one empty packet on
        // the wire and then finishes, as done equals length.
        do {
            const uint32_t chunk = std::min(maxPacket, t->length - t->done);
            uint8_t* data = t->buffer ? t->buffer + t->done : nullptr;
            Answer answer = in ? device->BulkIn(pipe.endpoint.bEndpointAddress, data, chunk)
                               : device->BulkOut(pipe.endpoint.bEndpointAddress, data, chunk);
            if (answer.length > chunk) answer.length = chunk;
            if (answer.handshake == Handshake::Nak) {
                // Nothing more to read for now. The transfer stays at the front with its progress,
                // and polling stops until the next InDataReady. An OUT transfer is simply tried
                // again at the next frame end.
                if (in) pipe.inReady = false;
                break;
            }
            WireRecord record;
            record.kind = WireRecord::Kind::Bulk;
            record.frame = port.Controller().CurrentFrame();
            record.endpointAddress = pipe.endpoint.bEndpointAddress;
            record.handshake = answer.handshake;
            const bool moved = answer.handshake == Handshake::Ack;
            Record(record, moved ? data : nullptr, moved && data ? answer.length : 0);
            if (answer.handshake != Handshake::Ack) {
                status = PacketStatus(answer.handshake);
                finished = true;
                break;
            }
            t->done += answer.length;
            // A short packet ends an IN transfer. With length 1000 and packets of 512, an answer
            // of 100 ends it at 100 bytes, while 512 and then 488 fill it. For OUT a partial
            // answer ends nothing; the next chunk starts at the first byte not taken.
            const bool shortPacket = answer.length < chunk || answer.length < maxPacket;
            if (t->done == t->length || (in && shortPacket)) {
                finished = true;
                // Ending early is an error unless the caller allowed it by flag. The bytes that
                // did arrive are still reported through TransferBufferLength.
                if (in && t->done < t->length && !(bulk.TransferFlags & USBD_SHORT_TRANSFER_OK))
                    status = USBD_STATUS_ERROR_SHORT_TRANSFER;
            }
        } while (!finished && connected);
        // The device answered Nak or the connection dropped, so the transfer stays queued and is
        // not completed here.
        if (!finished) return;
        bulk.TransferBufferLength = t->done;
        bulk.Hdr.Status = status;
        // Stops the loop before the next transfer. The ones behind stay queued, and neither this
        // method nor NeedsFrames considers them while halted is set.
        if (USBD_HALTED(status)) pipe.halted = true;
        pipe.queue.pop_front();
        FinishTransfer(pipe, t, StatusFor(status), done);
    }
}

}  // namespace zx::usb
