#include "image/pixel_budget.h"

#include <malloc.h>

#include <atomic>

namespace velvio::image {
namespace {

// Below this a returned reservation leaves the allocator alone.
constexpr uint64_t kTrimAfterBytes = uint64_t(64) << 20;

PixelBudget& process_budget() {
  static PixelBudget budget(kDecodeBudgetBytes);
  return budget;
}

// A ScopedDecodeBudget's budget while one is alive.
constinit std::atomic<PixelBudget*> scoped_budget{nullptr};

}  // namespace

PixelBudget::Lease PixelBudget::reserve(uint64_t bytes) {
  Lease lease;
  if (bytes == 0) return lease;
  {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= capacity_; });
    held_ += bytes;
  }
  // Made in place: a temporary Hold would give the bytes back as it went.
  lease.hold_.reset(new Lease::Hold{this, bytes});
  return lease;
}

uint64_t PixelBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void PixelBudget::release(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  freed_.notify_all();
  // The picture's memory is free by now; after a large one, hand what the allocator keeps back to
  // the system, so a single huge picture does not leave the process large.
  if (bytes >= kTrimAfterBytes) ::malloc_trim(0);
}

PixelBudget::Lease::Hold::~Hold() { budget->release(bytes); }

PixelBudget& decode_budget() {
  PixelBudget* scoped = scoped_budget.load();
  return scoped ? *scoped : process_budget();
}

ScopedDecodeBudget::ScopedDecodeBudget(PixelBudget& budget) : previous_(scoped_budget.exchange(&budget)) {}

ScopedDecodeBudget::~ScopedDecodeBudget() { scoped_budget.store(previous_); }

}  // namespace velvio::image
