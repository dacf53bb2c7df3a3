/*
 * Chains pieces of work through the resources they share. run() links a new piece behind the
 * latest piece on each resource and counts those it waits for; finish() lowers the counts and
 * starts the pieces that reach zero. The mutex covers the links and counts, and is released before
 * anything is posted or called.
 */
#include "app/resource_guard.h"

#include <algorithm>

namespace velvio::app {

bool ResourceGuard::busy(const std::vector<std::string>& resources) {
  std::lock_guard lock(shared_->mutex);
  return std::any_of(resources.begin(), resources.end(), [&](const auto& r) { return shared_->latest.count(r) > 0; });
}

void ResourceGuard::run(std::vector<std::string> resources, std::function<void()> work,
                        std::function<void()> dropped) {
  // Duplicates must go: with a resource named twice, the piece would find itself as the latest and
  // wait for itself forever.
  std::sort(resources.begin(), resources.end());
  resources.erase(std::unique(resources.begin(), resources.end()), resources.end());
  auto piece = std::make_shared<Piece>();
  piece->work = std::move(work);
  piece->dropped = std::move(dropped);
  {
    // One lock over all resources gives every resource the same order of pieces, so two pieces
    // cannot wait for each other.
    std::lock_guard lock(shared_->mutex);
    for (const auto& resource : resources) {
      auto& latest = shared_->latest[resource];
      // One earlier piece may hold several of these resources: it is waited for once.
      if (latest && (latest->next.empty() || latest->next.back() != piece)) {
        latest->next.push_back(piece);
        ++piece->waiting_for;
      }
      latest = piece;
    }
    piece->resources = std::move(resources);
    if (piece->waiting_for > 0) return;
  }
  // Outside the lock, because a refused post leads to finish(), which takes the same mutex.
  start(shared_, piece);
}

void ResourceGuard::start(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Piece>& piece) {
  bool queued = shared->pool.post([shared, piece] {
    try {
      piece->work();
    } catch (...) {
      // Failed work must release its successors too; the queue logs the rethrown exception.
      finish(shared, piece);
      throw;
    }
    finish(shared, piece);
  });
  if (!queued) {
    piece->dropped();
    finish(shared, piece);
  }
}

void ResourceGuard::finish(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Piece>& piece) {
  std::vector<std::shared_ptr<Piece>> ready;
  {
    std::lock_guard lock(shared->mutex);
    for (const auto& resource : piece->resources) {
      auto it = shared->latest.find(resource);
      // A later piece may have taken the resource over; its entry must stay.
      if (it != shared->latest.end() && it->second == piece) shared->latest.erase(it);
    }
    for (auto& later : piece->next) {
      if (--later->waiting_for == 0) ready.push_back(std::move(later));
    }
    piece->next.clear();
  }
  for (const auto& later : ready) start(shared, later);
}

}  // namespace velvio::app
