// The date statements of the library; see media_dates.h.
#include "db/media_dates.h"

#include <charconv>
#include <functional>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "db/browsing_counts.h"
#include "db/settings.h"

namespace velvio::db {
namespace {

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" with digits and a time inside the day: such a date lies in
// the month of its day "YYYY-MM-DD", whatever SQLite makes of the day itself.
bool has_plain_day(std::string_view text) {
  auto digits = [&](size_t at, size_t len) {
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  if (text.size() != 10 && text.size() != 19) return false;
  if (!digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2)) return false;
  if (text.size() == 10) return true;
  return text[10] == ' ' && digits(11, 2) && text[13] == ':' && digits(14, 2) && text[16] == ':' && digits(17, 2) &&
         text.substr(11, 2) <= "23" && text[14] <= '5' && text[17] <= '5';
}

// The year and month of strftime('%Y-%m') of a date; a date SQLite cannot read has no year, so its
// group cannot be read and the list fails.
std::pair<int32_t, int32_t> year_month_of(std::string_view text) {
  if (text.empty()) throw DbError("Invalid column type Null at index: 0, name: year", SQLITE_MISMATCH);
  size_t dash = text.rfind('-');  // the year may carry a sign
  int32_t year = 0, month = 0;
  std::from_chars(text.data(), text.data() + dash, year);
  std::from_chars(text.data() + dash + 1, text.data() + text.size(), month);
  return {year, month};
}

// The year and month SQLite's strftime gives a date value, as the month list reads them.
class MonthOf {
 public:
  explicit MonthOf(Connection& conn) : stmt_(conn.prepare("SELECT strftime('%Y-%m', ?1)")) {}

  // Binds the value (text, or a number read as a Julian day) and reads "YYYY-MM".
  template <typename Bind>
  std::pair<int32_t, int32_t> operator()(Bind&& bind) {
    stmt_.reset();
    bind(stmt_);
    stmt_.step();
    return year_month_of(stmt_.get_opt_text(0).value_or(""));
  }

 private:
  Statement stmt_;
};

std::vector<MonthCount> listed(const std::map<std::pair<int32_t, int32_t>, int64_t, std::greater<>>& counts) {
  std::vector<MonthCount> out;
  out.reserve(counts.size());
  for (const auto& [year_month, count] : counts) out.push_back({year_month.first, year_month.second, count});
  return out;
}

}  // namespace

bool is_readable_date(std::string_view text) {
  if (!has_plain_day(text)) return false;
  auto number = [&](size_t at, size_t len) {
    int out = 0;
    for (size_t i = at; i < at + len; ++i) out = out * 10 + (text[i] - '0');
    return out;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

void set_date_taken(Connection& conn, int64_t media_id, const std::string& date_taken) {
  conn.prepare("UPDATE media SET date_taken = ?1 WHERE id = ?2").bind_all(date_taken, media_id).execute();
}

void clear_date_taken(Connection& conn, int64_t media_id) {
  conn.prepare("UPDATE media SET date_taken = NULL WHERE id = ?1").bind_all(media_id).execute();
}

std::vector<MediaItem> get_media_for_month(Connection& conn, int32_t year, int32_t month,
                                           const std::optional<std::string>& media_type, bool favorites_only) {
  auto root = read_shared_root(conn);
  Conditions conditions;
  conditions.add("CAST(strftime('%Y', COALESCE(m.date_taken, m.date_imported)) AS INTEGER) = ?", int64_t{year});
  conditions.add("CAST(strftime('%m', COALESCE(m.date_taken, m.date_imported)) AS INTEGER) = ?", int64_t{month});
  add_list_conditions(conditions, "m.", media_type, favorites_only);
  Statement stmt = conn.prepare(std::string(kMediaItemColumns) + "\nFROM media m\nWHERE " + conditions.joined() +
                                "\nORDER BY COALESCE(m.date_taken, m.date_imported) DESC, m.id DESC");
  conditions.bind(stmt, 1);
  return read_media_items(stmt, root);
}

std::vector<MonthCount> count_media_by_month(Connection& conn, const std::optional<std::string>& media_type,
                                             bool favorites_only, bool by_import_date) {
  std::map<std::pair<int32_t, int32_t>, int64_t, std::greater<>> counts;  // newest first
  // The kept counts are those of the date taken.
  if (auto kept = by_import_date ? std::nullopt : read_month_counts(conn, media_type, favorites_only)) {
    for (const auto& [month, count] : *kept) counts[year_month_of(month)] += count;
    return listed(counts);
  }
  Conditions conditions;
  add_list_conditions(conditions, "", media_type, favorites_only);
  // A GROUP BY in SQL would sort every row of the library before counting, and strftime on every
  // row costs as much again. The rows are counted here by day instead, and SQLite's strftime gives
  // the month of each distinct day (or of each distinct other date text) once.
  const char* date = by_import_date ? "date_imported" : "COALESCE(date_taken, date_imported)";
  Statement rows = conn.prepare(fmt::format("SELECT {} FROM media WHERE {}", date, conditions.joined()));
  conditions.bind(rows, 1);
  MonthOf month_of(conn);
  std::unordered_map<uint32_t, int64_t> per_day;  // plain days as the number YYYYMMDD
  std::unordered_map<std::string, int64_t> per_text;
  // The month index lists the items of a day next to each other, so a day is counted as a run and
  // looked up once per run rather than once per item.
  uint32_t run_day = 0;
  int64_t run_length = 0;
  while (rows.step()) {
    sqlite3_stmt* row = rows.handle();
    if (sqlite3_column_type(row, 0) != SQLITE_TEXT) {  // NULL, or a number SQLite reads as a Julian day
      ++counts[month_of([&](Statement& s) { sqlite3_bind_value(s.handle(), 1, sqlite3_column_value(row, 0)); })];
      continue;
    }
    std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), sqlite3_column_bytes(row, 0));
    if (has_plain_day(text)) {
      uint32_t day = 0;
      for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) day = day * 10 + static_cast<uint32_t>(text[i] - '0');
      if (day != run_day) {
        if (run_length > 0) per_day[run_day] += run_length;
        run_day = day;
        run_length = 0;
      }
      ++run_length;
    } else {
      ++per_text[std::string(text)];
    }
  }
  if (run_length > 0) per_day[run_day] += run_length;
  for (const auto& [day, count] : per_day) {
    std::string text = fmt::format("{:04}-{:02}-{:02}", day / 10000, day / 100 % 100, day % 100);
    counts[month_of([&](Statement& s) { s.bind(1, text); })] += count;
  }
  for (const auto& entry : per_text) {
    counts[month_of([&](Statement& s) { s.bind(1, entry.first); })] += entry.second;
  }
  return listed(counts);
}

std::optional<std::string> date_at_offset(Connection& conn, int64_t offset, std::string_view sort_field,
                                          std::string_view sort_direction) {
  const char* column = sort_field == "date_imported" ? "date_imported" : "COALESCE(date_taken, date_modified)";
  const char* direction = sort_direction == "asc" ? "ASC" : "DESC";
  Statement stmt = conn.prepare(
      fmt::format("SELECT {0} FROM media WHERE is_deleted = FALSE ORDER BY {0} {1} LIMIT 1 OFFSET ?1", column, direction));
  stmt.bind(1, offset);
  if (!stmt.step()) return std::nullopt;
  return stmt.get_opt_text(0);
}

int64_t count_media_without_date(Connection& conn) {
  return conn.query_int("SELECT COUNT(*) FROM media WHERE date_taken IS NULL AND is_deleted = FALSE AND file_size > 0")
      .value_or(0);
}

}  // namespace velvio::db
