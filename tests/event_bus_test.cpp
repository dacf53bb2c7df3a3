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

// A page that stops reading is closed once the events waiting for it pass its bound (the page
// opens its stream again), so it never holds more than that; a stream that keeps up is untouched.
// A progress event that replaced a waiting one adds nothing to the backlog.
TEST(EventBus, AStreamThatFallsBehindItsBoundIsClosed) {
  EventBus bus;
  auto lagging = bus.subscribe(1000);
  auto prompt = bus.subscribe(1000);
  const Json payload{{"text", std::string(300, 'x')}};  // about 310 bytes with its name
  size_t prompt_seen = 0;
  auto emit = [&](const char* name) {
    bus.emit(name, payload);
    prompt_seen += prompt->take(kNoWait)->size();
  };
  for (int i = 0; i < 20; ++i) emit("scan-progress");
  emit("scan-complete");
  emit("thumbnail-complete");  // about 930 bytes wait for the lagging page
  EXPECT_EQ(lagging->take(kNoWait, 700)->size(), 2u) << "a take is bounded too, and takes one at least";
  EXPECT_EQ(lagging->take(kNoWait, 1)->size(), 1u);

  for (int i = 0; i < 4; ++i) emit("job-complete");  // past the bound
  EXPECT_FALSE(lagging->take(kNoWait)) << "closed";
  EXPECT_EQ(prompt_seen, 26u);
  EXPECT_EQ(bus.subscriber_count(), 1u);  // the closed stream gets nothing more
}

TEST(EventBus, ProgressNames) {
  EXPECT_TRUE(is_progress_event("thumbnail-progress"));
  EXPECT_TRUE(is_progress_event("sync-progress"));
  EXPECT_FALSE(is_progress_event("thumbnail-complete"));
  EXPECT_FALSE(is_progress_event("progress-report"));
  EXPECT_FALSE(is_progress_event("sync-update"));
}
