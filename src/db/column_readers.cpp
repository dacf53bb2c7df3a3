// The column readers that the row queries share; see column_readers.h.
#include "db/column_readers.h"

#include <limits>

namespace velvio::db {
namespace {

// Blob is the default because it is the one SQLite storage class left after the four cases.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

}  // namespace

// Ask before the column's value is read: SQLite leaves the reported type undefined once a read has
// converted it. There is no conversion here, so an integer 5 fails where text is expected.
void expect_column_type(const Statement& stmt, int column, int sqlite_type) {
  int actual = sqlite3_column_type(stmt.handle(), column);
  if (actual != sqlite_type) {
    throw DbError("Invalid column type " + std::string(type_name(actual)) + " at index: " + std::to_string(column) +
                      ", name: " + stmt.column_name(column),
                  SQLITE_MISMATCH);
  }
}

// NULL fails too, rather than reading as an empty string.
std::string strict_text(const Statement& stmt, int column) {
  expect_column_type(stmt, column, SQLITE_TEXT);
  return stmt.get_text(column);
}

bool strict_bool(const Statement& stmt, int column) {
  expect_column_type(stmt, column, SQLITE_INTEGER);
  return stmt.get_int(column) != 0;
}

std::optional<int32_t> get_opt_int32(const Statement& stmt, int column) {
  auto value = stmt.get_opt_int(column);
  if (!value) return std::nullopt;
  // Compared while still 64 bits wide, since the cast would change the number silently: 2147483647
  // passes, 2147483648 throws.
  if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    throw DbError("Integral value out of range at index " + std::to_string(column) + ": " + std::to_string(*value),
                  SQLITE_RANGE);
  }
  return static_cast<int32_t>(*value);
}

// Tests presence, not value: an empty string or 0 stays itself, and only an absent value becomes
// null.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<int32_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace velvio::db
