// Synchronisation helpers shared by the subsystems.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace tavik {

// WriterFirstMutex is a reader-writer lock on which a waiting writer holds
// off new readers. std::shared_mutex on glibc prefers readers, so under a
// steady stream of readers a writer could wait forever; here it waits only
// for the readers already inside.
// Satisfies SharedMutex (usable with std::shared_lock and std::unique_lock).
class WriterFirstMutex {
 public:
  void lock() {
    waiting_.fetch_add(1);
    gate_.lock();
    mu_.lock();
    gate_.unlock();
    waiting_.fetch_sub(1);
  }
  void unlock() { mu_.unlock(); }
  void lock_shared() {
    if (waiting_.load() != 0) {
      // A writer is queued: let it in first.
      gate_.lock();
      gate_.unlock();
    }
    mu_.lock_shared();
  }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
  std::mutex gate_;
  std::atomic<int> waiting_{0};
};

}  // namespace tavik
