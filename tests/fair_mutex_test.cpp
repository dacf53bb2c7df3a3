#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "utils/fair_mutex.h"

using velvio::utils::FairMutex;

namespace {

// Waits until `count` takers hold the lock or wait for it.
void wait_for_takers(FairMutex& mutex, uint64_t count) {
  while (mutex.takers() < count) std::this_thread::yield();
}

}  // namespace

// The waiters get the lock in the order they came, and a holder that lets go and takes it again at
// once queues behind them: a job that takes the catalogue's lock batch by batch lets them in between.
TEST(FairMutex, TakersGetTheLockInTheOrderTheyCame) {
  FairMutex mutex;
  std::vector<int> order;  // written under the lock
  mutex.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&mutex, &order, i] {
      mutex.lock();
      order.push_back(i);
      mutex.unlock();
    });
    wait_for_takers(mutex, static_cast<uint64_t>(i) + 2);
  }
  mutex.unlock();
  mutex.lock();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  mutex.unlock();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(mutex.takers(), 0u);
}
