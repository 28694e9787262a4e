// The Windows device lock: a named mutex in the machine's global namespace.
#include "platform/win32_parts.h"

namespace cartflash {

MutexLock::~MutexLock() {
    if (mutex_ != nullptr) {
        CloseHandle(mutex_);  // a platform that goes while held (a test's)
    }
}

// The lock is a named mutex, Global\ rather than Local\: a removable drive is the
// machine's, seen from every session, so a second user (fast user switching, a remote
// desktop) must be held off as much as a second window of the same user. Creating a mutex
// in the global namespace needs no privilege. The system owns it: a process that ends
// however it ends gives it up (a later taker sees WAIT_ABANDONED, and takes it, since the
// update is safe to run again over whatever the ended one left). Ownership belongs to the
// thread that waited; the program takes and gives it back on its one thread. The handle is
// held only while the lock is, so the name exists only while some process uses it. When
// the name exists but this user may not open it (another user's process created it), that
// process is using it: busy.
LockOutcome MutexLock::take() {
    if (mutex_ != nullptr) {
        return LockOutcome::busy;  // the mutex would take a second ownership: not a lock
    }
    HANDLE mutex = CreateMutexExA(nullptr, name_.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (mutex == nullptr) {
        return GetLastError() == ERROR_ACCESS_DENIED ? LockOutcome::busy : LockOutcome::failed;
    }
    switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:
            mutex_ = mutex;
            return LockOutcome::taken;
        case WAIT_TIMEOUT:
            CloseHandle(mutex);
            return LockOutcome::busy;
        default:
            CloseHandle(mutex);
            return LockOutcome::failed;
    }
}

void MutexLock::give_back() {
    if (mutex_ != nullptr) {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
        mutex_ = nullptr;
    }
}

}  // namespace cartflash
