#pragma once
// The memory that full-size decoded pictures may take at once, across every thread of the
// process. Each decode reserves its share (from the picture's header size) before it allocates and
// holds it for as long as the full-size picture lives; while others hold too much, it waits. So a
// folder of huge pictures decoded on every core takes roughly one budget, not one picture per core.
// A picture larger than the whole budget waits until nothing else is held, then runs alone.
// Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velvio::image {

// Decoders go through an RGBA or similar working copy beside their RGB result.
inline constexpr uint64_t kPeakBytesPerPixel = 4;
inline constexpr uint64_t kDecodeBudgetBytes = uint64_t(1) << 30;

class PixelBudget {
 public:
  explicit PixelBudget(uint64_t bytes) : capacity_(bytes) {}

  // A reservation; given back when the last copy goes. Empty when default-made.
  class Lease {
   public:
    Lease() = default;
    uint64_t bytes() const { return hold_ ? hold_->bytes : 0; }

   private:
    friend class PixelBudget;
    struct Hold {
      PixelBudget* budget;
      uint64_t bytes;
      ~Hold();
    };
    std::shared_ptr<const Hold> hold_;
  };

  // Waits until `bytes` fit beside what is held (or nothing is held), then reserves them.
  Lease reserve(uint64_t bytes);
  uint64_t held() const;

 private:
  void release(uint64_t bytes);

  const uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t held_ = 0;
};

// The process's one budget for decoded pictures (kDecodeBudgetBytes), or the one a
// ScopedDecodeBudget puts in its place.
PixelBudget& decode_budget();

// While alive, decodes take their share from `budget` instead, so the sharing rule can be run
// with a small budget and small pictures. Made and ended while no decode runs.
class ScopedDecodeBudget {
 public:
  explicit ScopedDecodeBudget(PixelBudget& budget);
  ~ScopedDecodeBudget();
  ScopedDecodeBudget(const ScopedDecodeBudget&) = delete;
  ScopedDecodeBudget& operator=(const ScopedDecodeBudget&) = delete;

 private:
  PixelBudget* previous_;
};

}  // namespace velvio::image
