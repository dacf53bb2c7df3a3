// The pieces of dynamic statements; see conditions.h.
#include "db/conditions.h"

namespace velvio::db {

// Without conditions this is empty, so the caller must then leave out WHERE.
std::string Conditions::joined() const {
  std::string out;
  for (const auto& text : texts_) {
    if (!out.empty()) out += " AND ";
    out += text;
  }
  return out;
}

int Conditions::bind(Statement& stmt, int first) const {
  int index = first;
  for (const auto& value : values_) {
    std::visit([&](const auto& v) { stmt.bind(index++, v); }, value);
  }
  // With first = 3 and two values, 3 and 4 are bound and 5 is returned.
  return index;
}

std::string search_pattern(std::string_view query) {
  std::string pattern = "%";
  for (char ch : query) {
    // a_b becomes %a\_b%, which needs ESCAPE '\' in the statement.
    if (ch == '%' || ch == '_') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  return pattern;
}

}  // namespace velvio::db
