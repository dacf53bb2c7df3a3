#pragma once
// The data-parallel pool the jobs spread their items over. Called from a job's thread.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stop_token>
#include <thread>
#include <vector>

#if !VELVIO_TSAN
#include <tbb/parallel_for.h>
#endif

namespace velvio::services {

// Runs body(i) for every i in [0, count) on the data-parallel pool (oneTBB, one worker per
// logical processor) and returns when all are done; once a stop is requested, the items not yet
// begun are skipped. The body must not throw.
//
// ThreadSanitizer cannot see the hand-offs inside the (uninstrumented) oneTBB library and reports
// every item as a race, so a sanitizer build runs the items on plain threads instead; what it
// checks then is our own code around the pool.
template <typename Body>
void for_each_on_pool(size_t count, const std::stop_token& stop, Body&& body) {
#if VELVIO_TSAN
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t threads = std::min<size_t>(count, std::max(2u, std::thread::hardware_concurrency()));
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < count && !stop.stop_requested(); i = next++) body(i);
    });
  }
  for (auto& w : workers) w.join();
#else
  tbb::parallel_for(size_t(0), count, [&](size_t i) {
    if (!stop.stop_requested()) body(i);
  });
#endif
}

// Runs body(i) for every i in [0, count) on the pool, `chunk` items at a time, and calls
// chunk_done() on the calling thread after each chunk: a job stores each chunk's results as they
// are made, so a run that is stopped, or killed, keeps all but the chunk it was in. Once a stop is
// requested, the items not yet begun are skipped; the chunk begun is still handed to chunk_done.
template <typename Body, typename ChunkDone>
void for_each_on_pool_in_chunks(size_t count, size_t chunk, const std::stop_token& stop, Body&& body,
                                ChunkDone&& chunk_done) {
  for (size_t first = 0; first < count && !stop.stop_requested(); first += chunk) {
    for_each_on_pool(std::min(chunk, count - first), stop, [&](size_t i) { body(first + i); });
    chunk_done();
  }
}

}  // namespace velvio::services
