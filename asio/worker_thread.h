// The ASIO driver object's worker thread and the small thread framework it
// is built on. The worker owns the six auto-reset events the unit set hands
// to the kernel driver (a unit event per slot, the reset-request event and
// the period event) and waits on them with its exit and wake events; it runs
// at time-critical priority and calls back into its owner for each event.
// Stop signals the exit event and waits for the thread without a time limit,
// so a host callback in progress finishes first, and only then closes the
// events.
#pragma once

#include <windows.h>

class AsioOurs;

// One owned event handle; closed with the object.
class CEventHandle {
public:
    CEventHandle() = default;
    ~CEventHandle() { Close(); }
    CEventHandle(const CEventHandle&) = delete;
    CEventHandle& operator=(const CEventHandle&) = delete;

    // An unnamed event, not signalled; false when it cannot be made.
    bool Create(BOOL manualReset);
    void Close();
    HANDLE Get() const { return handle_; }
    bool Exists() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

class CThreadBase {
public:
    CThreadBase() = default;
    virtual ~CThreadBase();
    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;

    virtual DWORD Run() = 0;
    // Non-zero: the thread is to end.
    virtual BOOL OnExit() { return TRUE; }
    virtual BOOL OnWake() { return TRUE; }

protected:
    static DWORD WINAPI ThreadRoutine(LPVOID object);

    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    HANDLE startedEvent_ = nullptr;
};

class CUsrThread : public CThreadBase {
public:
    // Starts the thread and returns once it runs; false when no thread could
    // be made.
    bool Start();
    DWORD Run() override;

protected:
    CEventHandle exitEvent_;
    CEventHandle wakeEvent_;
};

class CAsioTh : public CUsrThread {
public:
    static const int kUnitSlots = 4;

    CAsioTh() = default;
    ~CAsioTh() override { Stop(); }

    void SetOwner(AsioOurs* owner) { owner_ = owner; }
    bool Start();
    void Stop();
    DWORD Run() override;

    HANDLE UnitEvent(int slot) const { return unitEvent_[slot].Get(); }
    HANDLE ResetRequestEvent() const { return resetRequestEvent_.Get(); }
    HANDLE PeriodEvent() const { return periodEvent_.Get(); }

private:
    // Wait-array indices.
    enum { kExit = 0, kWake = 1, kFirstUnit = 2, kResetRequest = 6, kPeriod = 7, kWaitCount = 8 };

    AsioOurs* owner_ = nullptr;
    CEventHandle unitEvent_[kUnitSlots];
    CEventHandle resetRequestEvent_;
    CEventHandle periodEvent_;
    HANDLE waitArray_[kWaitCount] = {};
};
