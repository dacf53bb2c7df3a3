// The event bus: every page's stream gets every event once and in order; a lagging page's
// waiting progress events are replaced by newer ones of the same name.
#include <gtest/gtest.h>

#include <thread>

#include "app/event_bus.h"

using namespace velvio;
using namespace velvio::app;

namespace {
std::vector<std::string> describe(const std::vector<BusEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + " " + e.data);
  return out;
}
constexpr std::chrono::milliseconds kNoWait{0};
}  // namespace

TEST(EventBus, LaggingStreamCoalescesProgressOnly) {
  EventBus bus;
  auto lagging = bus.subscribe();
  auto prompt = bus.subscribe();
  std::vector<std::string> prompt_seen;
  const std::pair<const char*, int> emitted[] = {
      {"thumbnail-progress", 1}, {"scan-complete", 1},       {"thumbnail-progress", 2}, {"hash-progress", 1},
      {"thumbnail-complete", 1}, {"thumbnail-progress", 3}, {"watcher-file-added", 1}, {"thumbnail-complete", 2},
  };
  for (const auto& [name, n] : emitted) {
    bus.emit(name, Json{{"n", n}});
    for (auto& s : describe(*prompt->take(kNoWait))) prompt_seen.push_back(s);
  }
  EXPECT_EQ(describe(*lagging->take(kNoWait)),
            (std::vector<std::string>{"scan-complete {\"n\":1}", "hash-progress {\"n\":1}",
                                      "thumbnail-complete {\"n\":1}", "thumbnail-progress {\"n\":3}",
                                      "watcher-file-added {\"n\":1}", "thumbnail-complete {\"n\":2}"}));
  EXPECT_EQ(prompt_seen.size(), std::size(emitted));  // a stream that keeps up misses nothing
  EXPECT_TRUE(lagging->take(kNoWait)->empty());
}

TEST(EventBus, EventsFromManyThreadsArriveOnceInEachThreadsOrder) {
  EventBus bus;
  auto stream = bus.subscribe();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bus, t] {
      for (int i = 0; i < kEach; ++i) bus.emit("job-complete", Json{{"t", t}, {"i", i}});
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  while (received < kThreads * kEach) {
    auto events = stream->take(std::chrono::seconds(10));
    ASSERT_TRUE(events);
    ASSERT_FALSE(events->empty());
    for (const auto& e : *events) {
      Json j = Json::parse(e.data);
      int t = j["t"], i = j["i"];
      EXPECT_EQ(i, next[t]++);
      ++received;
    }
  }
  for (auto& thread : threads) thread.join();
}

TEST(EventBus, ClosingEndsStreamsAndPayloadsNeverThrow) {
  EventBus bus;
  auto stream = bus.subscribe();
  bus.emit("bad-text", Json{{"path", std::string("/photos/\xff.jpg")}});  // not UTF-8
  auto events = stream->take(kNoWait);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].data, "{\"path\":\"/photos/\xEF\xBF\xBD.jpg\"}");

  std::thread waiter([&] { EXPECT_FALSE(stream->take(std::chrono::minutes(5))); });
  bus.close();
  waiter.join();
  EXPECT_FALSE(bus.subscribe()->take(kNoWait));
}

TEST(EventBus, ProgressNames) {
  EXPECT_TRUE(is_progress_event("thumbnail-progress"));
  EXPECT_TRUE(is_progress_event("sync-progress"));
  EXPECT_FALSE(is_progress_event("thumbnail-complete"));
  EXPECT_FALSE(is_progress_event("progress-report"));
  EXPECT_FALSE(is_progress_event("sync-update"));
}
