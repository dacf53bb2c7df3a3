#pragma once
// A lock whose takers get it in the order they asked for it. A job that takes it again and again
// (a purge, batch by batch) cannot keep out a command that waits meanwhile, as it can with
// std::mutex, which hands the lock to whichever thread grabs it first.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velvio::utils {

class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

  // The takers that hold the lock or wait for it.
  uint64_t takers() {
    std::lock_guard guard(mutex_);
    return next_ - serving_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket of the next taker
  uint64_t serving_ = 0;  // the ticket that holds the lock, or may take it
};

}  // namespace velvio::utils
