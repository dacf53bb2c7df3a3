// Library browsing: pages, counts, filters, the name search, months, one item's detail and its date.
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <map>
#include <string_view>
#include <unordered_map>

#include "commands/commands.h"
#include "db/media_queries.h"
#include "db/queries.h"
#include "db/settings.h"
#include "services/sync_outbox.h"
#include "utils/shared_root.h"

namespace velvio::commands {
namespace {


constexpr std::array<const char*, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};

// Runs a catalogue call; a database failure becomes the command's error "Database error: {}".
template <typename F>
auto database_call(F&& f) -> decltype(f()) {
  try {
    return db::with_database_error(std::forward<F>(f));
  } catch (const Error& e) {
    throw CommandError(e.what());
  }
}

db::MediaFilter read_filter(Invocation& inv) {
  db::MediaFilter filter;
  filter.media_type = inv.arg<std::optional<std::string>>("mediaType");
  filter.favorites_only = inv.arg<bool>("favoritesOnly");
  filter.tag_id = inv.arg<std::optional<int64_t>>("tagId");
  filter.missing_thumbnail = inv.arg<bool>("missingThumbnail");
  filter.source_id = inv.arg<std::optional<int64_t>>("sourceId");
  return filter;
}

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

// The date forms the date queries read: "YYYY-MM-DD HH:MM:SS" (what the window sends and what the
// program writes) and "YYYY-MM-DD" (an EXIF date without a time), with a real calendar day. Any other
// text would leave strftime() without a year and break the month groups of the whole library.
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

// Conditions shared by the month list and the date groups, on the given column prefix ("m." or "").
void add_list_conditions(db::Conditions& conditions, const char* prefix, const std::optional<std::string>& media_type,
                         bool favorites_only) {
  conditions.add(fmt::format("+{}is_deleted = FALSE", prefix));  // unindexed, see media_queries.h
  conditions.add(fmt::format("{}file_size > 0", prefix));
  if (media_type) conditions.add(fmt::format("{}media_type = ?", prefix), *media_type);
  if (favorites_only) conditions.add(fmt::format("{}is_favorite = TRUE", prefix));
}

Json greet(Invocation& inv) {
  auto name = inv.arg<std::string>("name");
  return "Hello, " + name + "! Welcome to Velvio.";
}

Json get_media_count(Invocation& inv) {
  auto source_id = inv.arg<std::optional<int64_t>>("sourceId");
  auto conn = inv.db().lock_read();
  return database_call([&] {
    if (!source_id) return db::count_local_media(*conn);
    db::Statement stmt = conn->prepare("SELECT COUNT(*) FROM media WHERE source_id = ?1");
    stmt.bind(1, *source_id);
    stmt.step();
    return stmt.get_int(0);
  });
}

Json get_media_page(Invocation& inv) {
  auto offset = inv.arg<int64_t>("offset");
  auto limit = inv.arg<int64_t>("limit");
  auto conn = inv.db().lock_read();
  return database_call(
      [&] { return db::query_media_page(*conn, offset, limit, db::SortField::DateImported, true, db::MediaFilter{}); });
}

Json get_media_page_filtered(Invocation& inv) {
  auto offset = inv.arg<int64_t>("offset");
  auto limit = inv.arg<int64_t>("limit");
  auto sort_field = inv.arg<std::string>("sortField");
  auto sort_direction = inv.arg<std::string>("sortDirection");
  db::MediaFilter filter = read_filter(inv);
  return database_call(
      [&] { return db::get_media_page_filtered(inv.db(), offset, limit, sort_field, sort_direction, filter); });
}

Json get_filtered_media_count(Invocation& inv) {
  db::MediaFilter filter = read_filter(inv);
  return database_call([&] { return db::get_filtered_media_count(inv.db(), filter); });
}

Json search_media(Invocation& inv) {
  auto query = inv.arg<std::string>("query");
  auto offset = inv.arg<int64_t>("offset");
  auto limit = inv.arg<int64_t>("limit");
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  return database_call([&] { return db::search_media(inv.db(), query, offset, limit, media_type, favorites_only); });
}

Json search_media_count(Invocation& inv) {
  auto query = inv.arg<std::string>("query");
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  auto conn = inv.db().lock_read();
  return database_call([&] {
    db::Conditions conditions;
    conditions.add("(file_name LIKE ?1 ESCAPE '\\' OR file_path LIKE ?1 ESCAPE '\\')");
    add_list_conditions(conditions, "", media_type, favorites_only);
    db::Statement stmt = conn->prepare("SELECT COUNT(*) FROM media WHERE " + conditions.joined());
    stmt.bind(1, db::search_pattern(query));
    conditions.bind(stmt, 2);
    stmt.step();
    return stmt.get_int(0);
  });
}

Json get_media_for_month(Invocation& inv) {
  auto year = inv.arg<int32_t>("year");
  auto month = inv.arg<int32_t>("month");
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  auto conn = inv.db().lock_read();
  return database_call([&] {
    auto root = db::read_shared_root(*conn);
    db::Conditions conditions;
    conditions.add("CAST(strftime('%Y', COALESCE(m.date_taken, m.date_imported)) AS INTEGER) = ?", int64_t{year});
    conditions.add("CAST(strftime('%m', COALESCE(m.date_taken, m.date_imported)) AS INTEGER) = ?", int64_t{month});
    add_list_conditions(conditions, "m.", media_type, favorites_only);
    db::Statement stmt =
        conn->prepare(std::string(db::kMediaItemColumns) + "\nFROM media m\nWHERE " + conditions.joined() +
                      "\nORDER BY COALESCE(m.date_taken, m.date_imported) DESC, m.id DESC");
    conditions.bind(stmt, 1);
    return db::read_media_items(stmt, root);
  });
}

Json get_media_detail(Invocation& inv) {
  auto media_id = inv.arg<int64_t>("mediaId");
  auto conn = inv.db().lock_read();
  auto row = database_call([&] { return db::get_media_detail_row(*conn, media_id); });
  if (!row) throw CommandError(fmt::format("Media item not found: {}", media_id));
  Json detail = *row;
  // Checked while the read lock is still held; stat() follows a link to its target.
  struct stat info;
  detail["file_exists"] = ::stat(row->file_path.c_str(), &info) == 0;
  return detail;
}

Json set_date_taken(Invocation& inv) {
  auto media_id = inv.arg<int64_t>("mediaId");
  auto date_taken = inv.arg<std::string>("dateTaken");
  if (!is_readable_date(date_taken)) {
    throw CommandError(
        fmt::format("Invalid date taken: expected YYYY-MM-DD HH:MM:SS or YYYY-MM-DD, got {}", Json(date_taken).dump()));
  }
  auto conn = inv.db().lock_write();
  database_call([&] {
    return conn->prepare("UPDATE media SET date_taken = ?1 WHERE id = ?2").bind_all(date_taken, media_id).execute();
  });
  services::queue_media_update(*conn, media_id, Json{{"date_taken", date_taken}});
  return nullptr;
}

// The year and month SQLite's strftime gives a date value, as the month list reads them.
class MonthOf {
 public:
  explicit MonthOf(db::Connection& conn) : stmt_(conn.prepare("SELECT strftime('%Y-%m', ?1)")) {}

  // Binds the value (text, or a number read as a Julian day) and reads "YYYY-MM"; a date SQLite
  // cannot read has no year, so its group cannot be read and the list fails.
  template <typename Bind>
  std::pair<int32_t, int32_t> operator()(Bind&& bind) {
    stmt_.reset();
    bind(stmt_);
    stmt_.step();
    if (stmt_.is_null(0)) throw db::DbError("Invalid column type Null at index: 0, name: year", SQLITE_MISMATCH);
    std::string text = stmt_.get_text(0);
    size_t dash = text.rfind('-');  // the year may carry a sign
    int32_t year = 0, month = 0;
    std::from_chars(text.data(), text.data() + dash, year);
    std::from_chars(text.data() + dash + 1, text.data() + text.size(), month);
    return {year, month};
  }

 private:
  db::Statement stmt_;
};

Json get_date_groups(Invocation& inv) {
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  auto conn = inv.db().lock_read();
  return database_call([&] {
    db::Conditions conditions;
    add_list_conditions(conditions, "", media_type, favorites_only);
    // A GROUP BY in SQL would sort every row of the library before counting, and strftime on every
    // row costs as much again. The rows are counted here by day instead, and SQLite's strftime gives
    // the month of each distinct day (or of each distinct other date text) once.
    db::Statement rows =
        conn->prepare("SELECT COALESCE(date_taken, date_imported) FROM media WHERE " + conditions.joined());
    conditions.bind(rows, 1);
    MonthOf month_of(*conn);
    std::map<std::pair<int32_t, int32_t>, int64_t, std::greater<>> counts;  // newest first
    std::unordered_map<uint32_t, int64_t> per_day;                          // plain days as the number YYYYMMDD
    std::unordered_map<std::string, int64_t> per_text;
    while (rows.step()) {
      sqlite3_stmt* row = rows.handle();
      if (sqlite3_column_type(row, 0) != SQLITE_TEXT) {  // NULL, or a number SQLite reads as a Julian day
        ++counts[month_of([&](db::Statement& s) { sqlite3_bind_value(s.handle(), 1, sqlite3_column_value(row, 0)); })];
        continue;
      }
      std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), sqlite3_column_bytes(row, 0));
      if (has_plain_day(text)) {
        uint32_t day = 0;
        for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) day = day * 10 + static_cast<uint32_t>(text[i] - '0');
        ++per_day[day];
      } else {
        ++per_text[std::string(text)];
      }
    }
    for (const auto& [day, count] : per_day) {
      std::string text = fmt::format("{:04}-{:02}-{:02}", day / 10000, day / 100 % 100, day % 100);
      counts[month_of([&](db::Statement& s) { s.bind(1, text); })] += count;
    }
    for (const auto& [text, count] : per_text) {
      counts[month_of([&](db::Statement& s) { s.bind(1, text); })] += count;
    }
    Json groups = Json::array();
    for (const auto& [year_month, count] : counts) {
      auto [year, month] = year_month;
      // strftime('%m') only yields 01..12, so the name lookup is always in range.
      groups.push_back(Json{{"year", year},
                            {"month", month},
                            {"count", count},
                            {"label", fmt::format("{} {}", kMonthNames.at(month - 1), year)}});
    }
    return groups;
  });
}

Json get_date_at_offset(Invocation& inv) {
  auto offset = inv.arg<int64_t>("offset");
  auto sort_field = inv.arg<std::string>("sortField");
  auto sort_direction = inv.arg<std::string>("sortDirection");
  const char* column = sort_field == "date_imported" ? "date_imported" : "COALESCE(date_taken, date_modified)";
  const char* direction = sort_direction == "asc" ? "ASC" : "DESC";
  auto conn = inv.db().lock_read();
  try {
    std::string sql =
        fmt::format("SELECT {0} FROM media WHERE +is_deleted = FALSE ORDER BY {0} {1}", column, direction);
    db::Statement stmt;
    if (offset < db::kDeepOffset) {
      stmt = conn->prepare(sql + " LIMIT 1 OFFSET ?1");
      stmt.bind(1, offset);
    } else {
      stmt = conn->prepare(sql);  // sorted once, the rows before the offset stepped over
      if (!db::skip_rows(stmt, offset)) return nullptr;
    }
    if (!stmt.step()) return nullptr;
    return db::opt_json(stmt.get_opt_text(0));
  } catch (const std::exception&) {
    return nullptr;  // this command answers null rather than an error
  }
}

}  // namespace

void register_library_commands(CommandRegistry& registry) {
  registry.add("greet", greet);
  registry.add("get_media_count", get_media_count);
  registry.add("get_media_page", get_media_page);
  registry.add("get_media_page_filtered", get_media_page_filtered);
  registry.add("get_filtered_media_count", get_filtered_media_count);
  registry.add("search_media", search_media);
  registry.add("search_media_count", search_media_count);
  registry.add("get_media_for_month", get_media_for_month);
  registry.add("get_media_detail", get_media_detail);
  registry.add("set_date_taken", set_date_taken);
  registry.add("get_date_groups", get_date_groups);
  registry.add("get_date_at_offset", get_date_at_offset);
}

}  // namespace velvio::commands
