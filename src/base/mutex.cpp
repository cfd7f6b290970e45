#include "base/mutex.h"

#include <cstdlib>

namespace base {

// glibc's default read-write lock lets readers in while a writer waits, so a steady stream of readers can
// starve the writer for good; the writer-preferring kind queues new readers behind a waiting writer.
SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

// A failing lock call means a broken invariant (a lock used after destruction, or taken twice by a thread):
// nothing sensible can continue.
void SharedMutex::Lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
void SharedMutex::Unlock() { pthread_rwlock_unlock(&rw_); }
void SharedMutex::LockShared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) std::abort();
}
void SharedMutex::UnlockShared() { pthread_rwlock_unlock(&rw_); }
bool SharedMutex::TryLock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
bool SharedMutex::TryLockShared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

}  // namespace base
