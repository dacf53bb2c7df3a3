#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/events.h"

using namespace velvio;
using ::testing::IsEmpty;

namespace {

// The names in the front end's map of events: the members of `interface EventPayloads`, one a line.
std::set<std::string> front_end_event_names() {
  std::ifstream in(std::string(VELVIO_SOURCE_DIR) + "/frontend/src/lib/api/events.ts");
  const std::regex member(R"(^\s*['"]([^'"]+)['"]\s*\??:)");
  std::set<std::string> names;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line.starts_with("export interface EventPayloads {");
      continue;
    }
    if (line.starts_with("}")) break;
    std::smatch m;
    if (std::regex_search(line, m, member)) names.insert(m[1]);
  }
  return names;
}

std::vector<std::string> missing_from(const std::set<std::string>& names, const std::set<std::string>& from) {
  std::vector<std::string> out;
  std::set_difference(names.begin(), names.end(), from.begin(), from.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// An event renamed on one side alone would reach no listener, and nothing else would say so.
TEST(EventNames, TheFrontEndsEventMapNamesExactlyTheEventsTheBackEndSends) {
  const std::set<std::string> front = front_end_event_names();
  ASSERT_FALSE(front.empty()) << "no EventPayloads map found in the front end's events.ts";
  std::set<std::string> back;
  for (const auto& [event, name] : kEvents) back.emplace(name);
  EXPECT_EQ(back.size(), std::size(kEvents)) << "two back-end events share a name";
  EXPECT_THAT(missing_from(back, front), IsEmpty()) << "sent by the back end, not in the front end's map";
  EXPECT_THAT(missing_from(front, back), IsEmpty()) << "in the front end's map, never sent by the back end";
}
