#include "services/date_guess.h"

#include <algorithm>
#include <array>
#include <regex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velvio::services {
namespace {

// Digits are ASCII digits only: a year written in other scripts' digits would not make a date.
const std::regex kYearMonthDay(R"((20[0-9]{2})[-_.]([0-9]{2})[-_.]([0-9]{2}))");
const std::regex kMonthDayYear(R"(([0-9]{2})[-_.]([0-9]{2})[-_.](20[0-9]{2}))");
// Between year and month: a slash or one of \ ] ^ _ (no hyphen); after the month a slash or "\".
const std::regex kYearMonthFolders(R"((20[0-9]{2})[/\\\]^_]([0-9]{2})[/\\])");
const std::regex kYearFolder(R"([/\\](20[0-9]{2})[/\\])");

constexpr std::array<std::pair<const char*, const char*>, 23> kMonthNames = {{
    {"january", "01"}, {"february", "02"}, {"march", "03"},     {"april", "04"},   {"may", "05"},
    {"june", "06"},    {"july", "07"},     {"august", "08"},    {"september", "09"}, {"october", "10"},
    {"november", "11"}, {"december", "12"}, {"jan", "01"},      {"feb", "02"},     {"mar", "03"},
    {"apr", "04"},     {"jun", "06"},      {"jul", "07"},       {"aug", "08"},     {"sep", "09"},
    {"oct", "10"},     {"nov", "11"},      {"dec", "12"},
}};

struct MonthPatterns {
  std::regex name_then_year;  // "june 2019", "june, 2019"
  std::regex year_folder_then_name;  // "2019/march"
  const char* number;
};

const std::vector<MonthPatterns>& month_patterns() {
  static const std::vector<MonthPatterns> patterns = [] {
    std::vector<MonthPatterns> out;
    for (const auto& [name, number] : kMonthNames) {
      out.push_back({std::regex(fmt::format(R"({}[,\s]+(20[0-9]{{2}}))", name)),
                     std::regex(fmt::format(R"((20[0-9]{{2}})[/\\]{})", name)), number});
    }
    return out;
  }();
  return patterns;
}

bool in_range(const std::string& digits, int low, int high) {
  int v = std::stoi(digits);
  return v >= low && v <= high;
}

// The code points of Unicode's White_Space property beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The path in lower case, for the month names (all ASCII, so lower-casing other letters cannot
// make or break a match), with every Unicode blank turned into " " so that it separates a month
// name from its year like an ASCII blank does.
std::string month_search_text(const std::string& p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size();) {
    bool replaced = false;
    if (static_cast<unsigned char>(p[i]) >= 0x80) {
      std::string_view rest(p.data() + i, p.size() - i);
      for (std::string_view space : kUnicodeSpaces) {
        if (rest.starts_with(space)) {
          out.push_back(' ');
          i += space.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      char c = p[i++];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> guess_date_from_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::smatch m;

  if (std::regex_search(p, m, kYearMonthDay) && in_range(m[2], 1, 12) && in_range(m[3], 1, 31)) {
    return fmt::format("{}-{}-{} 00:00:00", m[1].str(), m[2].str(), m[3].str());
  }
  if (std::regex_search(p, m, kMonthDayYear) && in_range(m[1], 1, 12) && in_range(m[2], 1, 31)) {
    return fmt::format("{}-{}-{} 00:00:00", m[3].str(), m[1].str(), m[2].str());
  }
  if (std::regex_search(p, m, kYearMonthFolders) && in_range(m[2], 1, 12)) {
    return fmt::format("{}-{}-01 00:00:00", m[1].str(), m[2].str());
  }
  const std::string lower = month_search_text(p);
  for (const MonthPatterns& month : month_patterns()) {
    if (std::regex_search(lower, m, month.name_then_year) ||
        std::regex_search(lower, m, month.year_folder_then_name)) {
      return fmt::format("{}-{}-01 00:00:00", m[1].str(), month.number);
    }
  }
  if (std::regex_search(p, m, kYearFolder)) return fmt::format("{}-01-01 00:00:00", m[1].str());
  return std::nullopt;
}

}  // namespace velvio::services
