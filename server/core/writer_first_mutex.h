#pragma once
// A shared mutex that lets no new reader in while a writer waits. The
// platform's default on Linux lets readers pass a waiting writer, and under
// a steady stream of overlapping reads a writer can wait without end.
// Not recursive: a thread holding it shared must not take it again.

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace kvl {

class WriterFirstMutex {
public:
    WriterFirstMutex() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        const int rc = pthread_rwlock_init(&rw_, &attr);
        pthread_rwlockattr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
    }
    ~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }
    WriterFirstMutex(const WriterFirstMutex&) = delete;
    WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&rw_)); }
    bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
    void unlock() { pthread_rwlock_unlock(&rw_); }
    void lock_shared() { check(pthread_rwlock_rdlock(&rw_)); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&rw_); }

private:
    static void check(int rc) {
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock");
    }
    pthread_rwlock_t rw_;
};

}  // namespace kvl
