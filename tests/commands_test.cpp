// The dispatcher's argument kinds and error texts, through handlers registered for the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <numeric>
#include <regex>
#include <set>

#include "commands/registry.h"
#include "app/dispatcher.h"
#include "app/task_queue.h"
#include "support/wait.h"

using namespace velvio;
using namespace velvio::app;
using namespace velvio::commands;
using namespace velvio::platform;

namespace {

// Record argument for the dispatcher. A payload member is turned into one by from_json below, and
// the text thrown there becomes the reason part of the reply's error.
struct Point {
  int64_t x = 0;
  std::string label;
};

// `x` is required and `label` falls back to empty text. Given {"label": "p"} this throws the
// reason "missing field `x`", which the table below expects after the usual prefix for key
// `point`. An array expects another text, "expected a map", so it has to be refused before this
// runs: contains() is false on an array and would report a missing field.
void from_json(const Json& j, Point& p) {
  if (!j.contains("x")) throw ArgReason("missing field `x`");
  // Goes through ArgReader so that a nested member obeys the same strict type rules as a top-level
  // argument; a plain JSON conversion would cut 1.5 down to 1.
  p.x = ArgReader<int64_t>::read(j["x"]);
  p.label = j.contains("label") ? ArgReader<std::string>::read(j["label"]) : "";
}

// Tests presence, not truth: an optional holding false or 0 keeps its value, and an empty one
// becomes JSON null. An absent argument and a null one therefore look alike in the echoed reply.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Reads one argument of every kind, in this order, and echoes what it read.
Json read_every_kind(Invocation& inv) {
  // The order of these reads can be seen from outside, since the first one that throws decides the
  // error. Moving `id` from the front would break the cases with two bad members and with a
  // payload that is an array.
  auto id = inv.arg<int64_t>("id");
  auto year = inv.arg<int32_t>("year");
  auto name = inv.arg<std::string>("name");
  auto flag = inv.arg<bool>("flag");
  auto tag_id = inv.arg<std::optional<int64_t>>("tagId");
  auto size = inv.arg<std::optional<uint32_t>>("size");
  auto label = inv.arg<std::optional<std::string>>("label");
  auto watch = inv.arg<std::optional<bool>>("watch");
  auto ids = inv.arg<std::vector<int64_t>>("ids");
  auto names = inv.arg<std::vector<std::string>>("names");
  auto point = inv.arg<Point>("point");
  return Json{{"id", id},         {"year", year},   {"name", name},   {"flag", flag},
              {"tagId", optional_json(tag_id)},     {"size", optional_json(size)},
              {"label", optional_json(label)},      {"watch", optional_json(watch)},
              {"ids", ids},       {"names", names}, {"point", Json{{"x", point.x}, {"label", point.label}}}};
}

// Leaves out the four optional members, so this payload doubles as the case where they are absent.
// The table derives its other object payloads from it.
Json valid_payload() {
  return Json{{"id", 7},          {"year", 2024},           {"name", "n"},
              {"flag", true},     {"ids", Json::array({1, 2})}, {"names", Json::array({"a"})},
              {"point", Json{{"x", 3}, {"label", "p"}}}};
}

// Takes the payload by value, so the shared base stays as it was and calls can be nested. A null
// value leaves the key present, which for a required argument gives another error than without()
// does.
Json with(Json payload, const std::string& key, Json value) {
  payload[key] = std::move(value);
  return payload;
}

Json without(Json payload, const std::string& key) {
  payload.erase(key);
  return payload;
}

// Fixture that joins a registry, an event loop and a worker pool to a real dispatcher. Tests may
// add handlers after construction, because the dispatcher has to see entries added to the registry
// later.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    registry_.add("kinds", read_every_kind);
    // The same handler once more as an async command, so that argument errors can be compared on
    // both routes.
    registry_.add("kinds_async", read_every_kind, true);
    registry_.add("nothing", [](Invocation&) -> Json { return nullptr; });
    registry_.add("fails", [](Invocation&) -> Json { throw CommandError("Failed to create tag: UNIQUE constraint"); });
  }

  // Runs one request the way the transport does: handle_invoke on the event loop.
  Reply invoke(const std::string& name, const Json& payload) {
    // The posted lambda uses this frame's locals by reference, which relies on get() below
    // blocking until a reply is set. Calling this from the event loop's own thread would leave it
    // waiting for itself.
    std::promise<Reply> promise;
    auto future = promise.get_future();
    event_loop_.post([&] {
      // A false result means the name is unknown and no reply will come, so the promise is filled
      // here instead. Exactly one of the two routes may fill it: a second set_value throws.
      if (!dispatcher_.handle_invoke({name, payload, [&](Reply r) { promise.set_value(std::move(r)); }})) {
        promise.set_value(Reply{false, nullptr, Dispatcher::not_found_text(name)});
      }
    });
    return future.get();
  }
  // Sends one request without waiting for its reply.
  std::future<Reply> send(const std::string& name, const Json& payload) {
    // The function returns before the lambda has run, so everything is captured by value and the
    // promise is shared with the reply callback.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    event_loop_.post([this, name, payload, promise] {
      // Meant for registered names: unlike invoke(), nothing fills the promise when handle_invoke
      // returns false.
      dispatcher_.handle_invoke({name, payload, [promise](Reply r) { promise->set_value(std::move(r)); }});
    });
    return future;
  }

  // Declaration order matters: the dispatcher is built from the registry, the state and the pool,
  // so it comes last and is destroyed first.
  CommandRegistry registry_;
  AppState state_;
  TaskQueue event_loop_{"event-loop", 1};
  TaskQueue pool_{"async-worker", 2};
  Dispatcher dispatcher_{registry_, state_, pool_};
};

std::string arg_error(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace

TEST_F(DispatcherTest, ArgumentKindsAndErrorTexts) {
  struct Case {
    const char* what;
    Json payload;
    std::string error;  // empty: the call succeeds
  };
  const Json ok = valid_payload();
  // Number cases sit on the limits. 4294967295 is the largest u32 and passes; 2147483648 is one
  // above the largest i32 and 9223372036854775808 one above the largest i64, so both fail as
  // "invalid value". A value of the wrong JSON kind fails as "invalid type", and that includes
  // 10.0 for an integer although it has no fraction.
  const Case cases[] = {
      {"every kind read, optionals absent", ok, ""},
      {"optionals given", with(with(with(with(ok, "tagId", 4), "size", 4294967295u), "label", "l"), "watch", false), ""},
      {"optionals null are not given", with(with(with(with(ok, "tagId", nullptr), "size", nullptr), "label", nullptr), "watch", nullptr), ""},
      {"extra members are ignored", with(with(with(ok, "db", 1), "Id", "x"), "syncState", Json::object()), ""},
      {"missing integer", without(ok, "id"), arg_error("id", "kinds", "command kinds missing required key id")},
      {"null integer", with(ok, "id", nullptr), arg_error("id", "kinds", "invalid type: null, expected i64")},
      {"fractional integer", with(ok, "id", 1.5), arg_error("id", "kinds", "invalid type: floating point `1.5`, expected i64")},
      {"integral float", with(ok, "id", 10.0), arg_error("id", "kinds", "invalid type: floating point `10.0`, expected i64")},
      {"text for integer", with(ok, "id", "7"), arg_error("id", "kinds", "invalid type: string \"7\", expected i64")},
      {"integer over 64 bits", with(ok, "id", 9223372036854775808u), arg_error("id", "kinds", "invalid value: integer `9223372036854775808`, expected i64")},
      {"32-bit overflow", with(ok, "year", 2147483648), arg_error("year", "kinds", "invalid value: integer `2147483648`, expected i32")},
      {"missing text", without(ok, "name"), arg_error("name", "kinds", "command kinds missing required key name")},
      {"number for text", with(ok, "name", 5), arg_error("name", "kinds", "invalid type: integer `5`, expected a string")},
      {"null boolean", with(ok, "flag", nullptr), arg_error("flag", "kinds", "invalid type: null, expected a boolean")},
      {"text for boolean", with(ok, "flag", "true"), arg_error("flag", "kinds", "invalid type: string \"true\", expected a boolean")},
      {"negative unsigned", with(ok, "size", -1), arg_error("size", "kinds", "invalid value: integer `-1`, expected u32")},
      {"optional text of wrong type", with(ok, "label", 3), arg_error("label", "kinds", "invalid type: integer `3`, expected a string")},
      {"list element of wrong kind", with(ok, "ids", Json::array({1, "x"})), arg_error("ids", "kinds", "invalid type: string \"x\", expected i64")},
      {"number for list", with(ok, "ids", 3), arg_error("ids", "kinds", "invalid type: integer `3`, expected a sequence")},
      {"null list", with(ok, "names", nullptr), arg_error("names", "kinds", "invalid type: null, expected a sequence")},
      {"record without a field", with(ok, "point", Json{{"label", "p"}}), arg_error("point", "kinds", "missing field `x`")},
      {"list for record", with(ok, "point", Json::array()), arg_error("point", "kinds", "invalid type: sequence, expected a map")},
      {"first failure hides the second", with(without(ok, "id"), "year", "x"), arg_error("id", "kinds", "command kinds missing required key id")},
      {"payload that is no object", Json::array({1}), arg_error("id", "kinds", "command kinds missing required key id")},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"kinds", "kinds_async"}) {
      SCOPED_TRACE(std::string(c.what) + " / " + command);
      Reply reply = invoke(command, c.payload);
      if (c.error.empty()) {
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value["id"], c.payload["id"]);
        // value() yields null when the member is absent, so one comparison covers optionals that
        // are given, null or left out.
        EXPECT_EQ(reply.value["tagId"], c.payload.value("tagId", Json(nullptr)));
        EXPECT_EQ(reply.value["label"], c.payload.value("label", Json(nullptr)));
      } else {
        EXPECT_FALSE(reply.ok);
        std::string expected = c.error;
        if (command == "kinds_async") {
          // Replaces each occurrence, because a missing key names the command twice: "for command
          // `kinds`: command kinds missing" becomes "for command `kinds_async`: command
          // kinds_async missing". The inserted text is not searched again.
          expected = std::regex_replace(expected, std::regex("kinds"), "kinds_async");
        }
        EXPECT_EQ(reply.error, expected);
      }
    }
  }
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"nothing", true}, {"Nothing", false}, {"NOTHING", false}, {"nothing ", false}, {" nothing", false},
               {"noth", false},   {"nothing_", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = invoke(c.name, Json::object());
    if (c.found) {
      EXPECT_TRUE(reply.ok);
    } else {
      EXPECT_FALSE(reply.ok);
      // The name is echoed as it was sent, without trimming: " nothing" and the empty name both
      // leave two blanks after "Command".
      EXPECT_EQ(reply.error, std::string("Command ") + c.name + " not found");
    }
  }
}

TEST_F(DispatcherTest, RepliesCarryValuesAndHandlerTextsUnchanged) {
  Reply nothing = invoke("nothing", Json::object());
  EXPECT_TRUE(nothing.ok);
  // A null result is still a success; `ok` tells it apart from a failure, not the value.
  EXPECT_TRUE(nothing.value.is_null());
  Reply fails = invoke("fails", Json::object());
  EXPECT_FALSE(fails.ok);
  EXPECT_EQ(fails.error, "Failed to create tag: UNIQUE constraint");
}

TEST_F(DispatcherTest, SyncCommandsRunInArrivalOrderWhileAsyncOnesWait) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  bool release = false;
  registry_.add("record", [&](Invocation& inv) -> Json {
    auto n = inv.arg<int64_t>("n");
    std::lock_guard lock(mutex);
    order.push_back(static_cast<int>(n));
    return nullptr;
  });
  // Holds its worker until `release` is set. The predicate is checked under the mutex before
  // sleeping, so a release that comes first is not missed.
  registry_.add("wait_async", [&](Invocation&) -> Json {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
    return "released";
  }, true);

  // Sent before the records, which must overtake it. Were it run on the event loop, the records
  // would never start and the get() calls below would hang.
  auto waiting = send("wait_async", Json::object());
  std::vector<std::future<Reply>> records;
  for (int n = 0; n < 20; ++n) records.push_back(send("record", Json{{"n", n}}));
  for (auto& reply : records) EXPECT_TRUE(reply.get().ok);
  // A zero wait only polls. The handler cannot have finished, since `release` is still false here.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    // Set under the same mutex as the predicate, so the change cannot slip in between the waiter's
    // check and its sleep.
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(waiting.get().value, "released");
}

// Long commands run off the loop; those that share a resource keep their arrival order, also with
// a quick command on that resource, while commands on other resources go on at once.
TEST_F(DispatcherTest, LongCommandsKeepTheOrderOfTheirResourcesOnly) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::set<std::string> released;
  // Logs its name on starting, then blocks until that name is released. The wait gives up the
  // mutex, so several of these can be held at once and `order` records starts, not ends.
  auto hold = [&](Invocation& inv) -> Json {
    auto name = inv.arg<std::string>("name");
    std::unique_lock lock(mutex);
    order.push_back(name);
    changed.wait(lock, [&] { return released.count(name) > 0; });
    return name;
  };
  // Names the resources a call uses, taken from its payload; here a single one, such as "a".
  auto on = [](Json payload) { return std::vector<std::string>{payload.at("on").get<std::string>()}; };
  registry_.add_long("long", hold, on);
  registry_.add_ordered("quick", hold, on);
  auto release = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    released.insert(name);
    changed.notify_all();
  };
  // Released ahead of time because q2 runs on the event loop, where an unreleased hold would block
  // the loop and its get() would never return.
  release("q2");
  auto started = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    return std::find(order.begin(), order.end(), name) != order.end();
  };
  auto a1 = send("long", Json{{"name", "a1"}, {"on", "a"}});
  auto a2 = send("long", Json{{"name", "a2"}, {"on", "a"}});
  auto qa = send("quick", Json{{"name", "qa"}, {"on", "a"}});
  auto b1 = send("long", Json{{"name", "b1"}, {"on", "b"}});
  auto q2 = send("quick", Json{{"name", "q2"}, {"on", "c"}});  // on the loop: nothing holds "c"
  EXPECT_EQ(q2.get().value, "q2");
  // Both are held at the same moment, which shows that different resources do not wait for each
  // other. Polling is needed because the handlers start on other threads.
  EXPECT_TRUE(velvio::test::wait_until([&] { return started("a1") && started("b1"); }));
  EXPECT_FALSE(started("a2"));
  release("a1");
  EXPECT_EQ(a1.get().value, "a1");
  EXPECT_TRUE(velvio::test::wait_until([&] { return started("a2"); }));
  // a2 has started but is not released, so it still occupies "a" and qa has to stay queued behind
  // it.
  EXPECT_FALSE(started("qa")) << "a quick command waits for the long one before it on its resource";
  release("a2");
  release("qa");
  release("b1");
  EXPECT_EQ(qa.get().value, "qa");
  EXPECT_EQ(a2.get().value, "a2");
  EXPECT_EQ(b1.get().value, "b1");
  std::lock_guard lock(mutex);
  // Both replies have arrived, so both names are in `order` and the iterators compare their
  // starting positions.
  EXPECT_LT(std::find(order.begin(), order.end(), "a2"), std::find(order.begin(), order.end(), "qa"));
}
