#pragma once
// A lock whose takers get it in the order they asked for it. A job that takes it again and again
// (a purge, batch by batch) cannot keep out a command that waits meanwhile, as it can with
// std::mutex, which hands the lock to whichever thread grabs it first.
//
// Commands that the command loop hands to other threads (while the catalogue's write lock is
// taken) reach the lock in whichever order their threads run. Such a command holds a place in an
// ArrivalOrder (the order the loop received them in) on its thread; a FairMutex made to keep that
// order lets it ask for the lock only once every command that arrived before it has asked for the
// lock or ended, so two writes sent one after the other take the lock in that order.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace velvio::utils {

class ArrivalOrder {
 public:
  // The next place, in the order of the calls.
  uint64_t arrive() {
    std::lock_guard guard(mutex_);
    unsettled_.insert(next_);
    return next_++;
  }
  // Waits until every place before `place` has settled.
  void wait_turn(uint64_t place) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return *unsettled_.begin() >= place; });
  }
  // The place asked for the lock, or its command ended without asking; a second call does nothing.
  void settle(uint64_t place) {
    {
      std::lock_guard guard(mutex_);
      unsettled_.erase(place);
    }
    changed_.notify_all();
  }
  // Whether a command that arrived has neither asked for the lock nor ended.
  bool pending() {
    std::lock_guard guard(mutex_);
    return !unsettled_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint64_t> unsettled_;
  uint64_t next_ = 0;
};

// The place that the calling thread's command holds, for as long as it runs; settled when it ends.
// `before_waiting` runs when the command has taken its ticket and must wait for the lock (its thread
// may then hand its place in a pool to a new thread, so that the reads sent after it still run).
class HeldPlace {
 public:
  HeldPlace(ArrivalOrder& order, uint64_t place, std::function<void()> before_waiting = {})
      : order_(order), place_(place), before_waiting_(std::move(before_waiting)), outer_(current_) {
    current_ = this;
  }
  ~HeldPlace() {
    settle();
    current_ = outer_;
  }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  // The calling thread's unsettled place, if it holds one.
  static HeldPlace* current() { return current_ && !current_->settled_ ? current_ : nullptr; }
  void wait_turn() { order_.wait_turn(place_); }
  void before_waiting() {
    if (before_waiting_) before_waiting_();
  }
  void settle() {
    if (settled_) return;
    settled_ = true;
    order_.settle(place_);
  }

 private:
  ArrivalOrder& order_;
  const uint64_t place_;
  const std::function<void()> before_waiting_;
  HeldPlace* const outer_;
  bool settled_ = false;
  static inline thread_local HeldPlace* current_ = nullptr;
};

class FairMutex {
 public:
  // `keeps_arrival_order`: a caller that holds a place in an arrival order waits for its turn
  // before it takes its ticket.
  explicit FairMutex(bool keeps_arrival_order = false) : keeps_arrival_order_(keeps_arrival_order) {}

  void lock() {
    HeldPlace* place = keeps_arrival_order_ ? HeldPlace::current() : nullptr;
    if (place) place->wait_turn();
    std::unique_lock guard(mutex_);
    const uint64_t ticket = next_++;
    if (place) {
      // The ticket is taken: the commands that arrived after this one may take theirs.
      const bool must_wait = serving_ != ticket;
      guard.unlock();
      place->settle();
      if (must_wait) place->before_waiting();
      guard.lock();
    }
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
  const bool keeps_arrival_order_;
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket of the next taker
  uint64_t serving_ = 0;  // the ticket that holds the lock, or may take it
};

}  // namespace velvio::utils
