#pragma once
// The pieces that dynamic statements are put together from: conditions of fixed texts whose values
// are bound in order, never spliced in, and the LIKE pattern of a name search.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// The conditions of a dynamic statement, joined with " AND ", and the values of its anonymous
// parameters in the order they appear.
class Conditions {
 public:
  void add(std::string text) { texts_.push_back(std::move(text)); }
  template <typename V>
  void add(std::string text, V value) {
    texts_.push_back(std::move(text));
    values_.emplace_back(std::move(value));
  }
  std::string joined() const;
  // Binds the values from the given parameter number on; returns the next free number.
  int bind(Statement& stmt, int first) const;

 private:
  std::vector<std::string> texts_;
  std::vector<std::variant<int64_t, std::string>> values_;
};

// The LIKE pattern of a name search: "%" and "_" escaped with "\" (the backslash itself is kept, so
// a typed backslash escapes the character after it), wrapped in "%".
std::string search_pattern(std::string_view query);

}  // namespace velvio::db
