#include "worker_thread.h"

#include "asio_ours.h"

bool CEventHandle::Create(BOOL manualReset) {
    Close();
    handle_ = CreateEventA(nullptr, manualReset, FALSE, nullptr);
    return handle_ != nullptr;
}

void CEventHandle::Close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
}

CThreadBase::~CThreadBase() {
    if (startedEvent_) CloseHandle(startedEvent_);
}

DWORD WINAPI CThreadBase::ThreadRoutine(LPVOID object) {
    auto* self = static_cast<CThreadBase*>(object);
    SetEvent(self->startedEvent_);
    return self->Run();
}

bool CUsrThread::Start() {
    if (!exitEvent_.Exists() || !wakeEvent_.Exists()) {
        if (!exitEvent_.Create(FALSE) || !wakeEvent_.Create(FALSE)) {
            exitEvent_.Close();
            wakeEvent_.Close();
            return false;
        }
    }
    startedEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!startedEvent_) return false;
    thread_ = CreateThread(nullptr, 0, ThreadRoutine, this, 0, &threadId_);
    if (thread_) WaitForSingleObject(startedEvent_, INFINITE);
    CloseHandle(startedEvent_);
    startedEvent_ = nullptr;
    return thread_ != nullptr;
}

DWORD CUsrThread::Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    HANDLE handles[2] = {exitEvent_.Get(), wakeEvent_.Get()};
    for (;;) {
        const DWORD index = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (index == WAIT_OBJECT_0) {
            if (OnExit()) return 1;
        } else if (index == WAIT_OBJECT_0 + 1) {
            OnWake();
        } else {
            return 0;
        }
    }
}

bool CAsioTh::Start() {
    CEventHandle* events[] = {&unitEvent_[0], &unitEvent_[1],      &unitEvent_[2],
                              &unitEvent_[3], &resetRequestEvent_, &periodEvent_};
    bool made = true;
    for (int i = 0; i < 6 && made; ++i) {
        if (!events[i]->Exists()) made = events[i]->Create(FALSE);
        waitArray_[kFirstUnit + i] = events[i]->Get();
    }
    if (!made || !CUsrThread::Start()) {
        Stop();
        return false;
    }
    return true;
}

void CAsioTh::Stop() {
    if (exitEvent_.Exists()) SetEvent(exitEvent_.Get());
    if (thread_) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    threadId_ = 0;
    exitEvent_.Close();
    wakeEvent_.Close();
    for (auto& event : unitEvent_) event.Close();
    resetRequestEvent_.Close();
    periodEvent_.Close();
    for (auto& handle : waitArray_) handle = nullptr;
}

DWORD CAsioTh::Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        waitArray_[kExit] = exitEvent_.Get();
        waitArray_[kWake] = wakeEvent_.Get();
        const DWORD index = WaitForMultipleObjects(kWaitCount, waitArray_, FALSE, INFINITE);
        switch (index) {
        case WAIT_OBJECT_0 + kExit:
            if (OnExit()) return 1;
            break;
        case WAIT_OBJECT_0 + kWake: OnWake(); break;
        case WAIT_OBJECT_0 + kResetRequest: owner_->RequestHostReset(); break;
        case WAIT_OBJECT_0 + kPeriod: owner_->UpdatePeriod(); break;
        default:
            if (index >= WAIT_OBJECT_0 + kFirstUnit && index < WAIT_OBJECT_0 + kFirstUnit + kUnitSlots) {
                owner_->OnUnitEvent(int(index - WAIT_OBJECT_0 - kFirstUnit));
                break;
            }
            // A failed wait cannot become a busy loop at time-critical
            // priority: the thread ends, as it would once told to.
            return 0;
        }
    }
}
