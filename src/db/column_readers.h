#pragma once
// Column readers that the row queries share: strict readers that fail a read whose stored value is
// not of its field's kind, and the JSON of optional values.
//
// Every function reads a statement the caller holds and throws DbError; none takes a lock.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/sqlite.h"

namespace velvio::db {

// Fails (DbError, as a typed row reader does) unless the column holds exactly this SQLite type.
void expect_column_type(const Statement& stmt, int column, int sqlite_type);
// Strict readers: the column must hold exactly text, or an integer (any non-zero value is true).
std::string strict_text(const Statement& stmt, int column);
bool strict_bool(const Statement& stmt, int column);

// A stored value that does not fit its field's kind fails the read.
std::optional<int32_t> get_opt_int32(const Statement& stmt, int column);
Json opt_json(const std::optional<std::string>& v);
Json opt_json(const std::optional<int64_t>& v);
Json opt_json(const std::optional<int32_t>& v);
Json opt_json(const std::optional<double>& v);

}  // namespace velvio::db
