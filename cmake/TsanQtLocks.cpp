// Linked into every program of the ThreadSanitizer build only (see the top CMakeLists.txt).
//
// Qt's libraries come without the sanitizer's instrumentation, and QMutex waits on a futex of its own:
// the sanitizer never sees its lock and unlock, so every access that the lock orders looks unordered
// to it. These definitions come first in the programs' symbol lookup: each of the program's own calls
// of QMutex's out-of-line functions (QMutexLocker and QRecursiveMutex use them too) goes through them
// to Qt's, and tells the sanitizer that a lock orders what comes after it behind what came before the
// last unlock. Qt's calls inside its own libraries are bound there and stay as they were.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <QMutex>

#include <sanitizer/tsan_interface.h>

namespace {

template <typename Function> Function tsanQtNext(const char* symbol)
{
    void* const found = dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "TsanQtLocks: %s not found after this library\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto next = tsanQtNext<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    next(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto next = tsanQtNext<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    if (!next(this, timeout))
        return false;
    __tsan_acquire(this);
    return true;
}

void QMutex::unlock() noexcept
{
    static const auto next = tsanQtNext<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    next(this);
}
