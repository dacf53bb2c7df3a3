// Library browsing: pages, counts, filters, the name search, months, one item's detail and its date.
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "commands/commands.h"
#include "commands/database_error.h"
#include "db/media_dates.h"
#include "db/media_queries.h"
#include "db/queries.h"
#include "db/sources.h"
#include "platform/system.h"
#include "services/date_taken.h"

namespace velvio::commands {
namespace {

// Answers the library's read queries and makes one change, the date taken. Each handler reads its
// arguments first, so a bad one is rejected before a lock is taken, then runs a db call and
// returns its result as JSON. Some handlers lock here and pass the connection, while the filtered
// page, its count and the name search pass the whole Database and take no lock themselves. Query
// failures leave as exceptions for the registry to turn into error text, except in
// get_date_at_offset, which answers null.
constexpr std::array<const char*, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};

// Shared by the filtered page and its count, so that both build the same filter from the same
// payload and the total agrees with the pages. Type, tag and source may be absent or null, which
// leaves them unset; the two booleans are required, and leaving one out rejects the call. A key
// added here must also be declared by both commands.
db::MediaFilter read_filter(Invocation& inv) {
  db::MediaFilter filter;
  filter.media_type = inv.arg<std::optional<std::string>>("mediaType");
  filter.favorites_only = inv.arg<bool>("favoritesOnly");
  filter.tag_id = inv.arg<std::optional<int64_t>>("tagId");
  filter.missing_thumbnail = inv.arg<bool>("missingThumbnail");
  filter.source_id = inv.arg<std::optional<int64_t>>("sourceId");
  return filter;
}

Json greet(Invocation& inv) {
  auto name = inv.arg<std::string>("name");
  return "Hello, " + name + "! Welcome to Velvio.";
}

Json get_media_count(Invocation& inv) {
  auto source_id = inv.arg<std::optional<int64_t>>("sourceId");
  auto conn = inv.db().lock_read();
  // The test is whether a source was given, not whether its id is nonzero: sourceId 0 counts
  // source 0, and only an absent or null sourceId counts local media.
  return database_work(
      [&] { return source_id ? db::count_source_media(*conn, *source_id) : db::count_local_media(*conn); });
}

Json get_media_page(Invocation& inv) {
  auto offset = inv.arg<int64_t>("offset");
  auto limit = inv.arg<int64_t>("limit");
  auto conn = inv.db().lock_read();
  // Sort field, direction and filter are fixed here; a caller that needs to choose them uses
  // get_media_page_filtered.
  return database_work(
      [&] { return db::query_media_page(*conn, offset, limit, db::SortField::DateImported, true, db::MediaFilter{}); });
}

Json get_media_page_filtered(Invocation& inv) {
  auto offset = inv.arg<int64_t>("offset");
  auto limit = inv.arg<int64_t>("limit");
  auto sort_field = inv.arg<std::string>("sortField");
  auto sort_direction = inv.arg<std::string>("sortDirection");
  db::MediaFilter filter = read_filter(inv);
  // The query receives the Database instead of a locked connection, so locking is left to it and
  // none is held here.
  return database_work(
      [&] { return db::get_media_page_filtered(inv.db(), offset, limit, sort_field, sort_direction, filter); });
}

Json get_filtered_media_count(Invocation& inv) {
  db::MediaFilter filter = read_filter(inv);
  return database_work([&] { return db::get_filtered_media_count(inv.db(), filter); });
}

Json search_media(Invocation& inv) {
  auto query = inv.arg<std::string>("query");
  auto offset = inv.arg<int64_t>("offset");
  auto limit = inv.arg<int64_t>("limit");
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  return database_work([&] { return db::search_media(inv.db(), query, offset, limit, media_type, favorites_only); });
}

// Takes the same text, type and favourites arguments as search_media but no offset or limit,
// because it counts the whole result and not one page.
Json search_media_count(Invocation& inv) {
  auto query = inv.arg<std::string>("query");
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  auto conn = inv.db().lock_read();
  return database_work([&] { return db::count_search_matches(*conn, query, media_type, favorites_only); });
}

Json get_media_for_month(Invocation& inv) {
  auto year = inv.arg<int32_t>("year");
  auto month = inv.arg<int32_t>("month");
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  auto conn = inv.db().lock_read();
  return database_work([&] { return db::get_media_for_month(*conn, year, month, media_type, favorites_only); });
}

Json get_media_detail(Invocation& inv) {
  auto media_id = inv.arg<int64_t>("mediaId");
  auto conn = inv.db().lock_read();
  auto row = database_work([&] { return db::get_media_detail_row(*conn, media_id); });
  // Thrown outside database_work, so for id 42 the front end gets exactly "Media item not found:
  // 42".
  if (!row) throw CommandError(fmt::format("Media item not found: {}", media_id));
  Json detail = *row;
  // Checked while the read lock is still held; stat() follows a link to its target.
  struct stat info;
  // Any failure of stat() gives false, so a file behind a folder that cannot be searched is
  // reported like one that is gone.
  detail["file_exists"] = platform::os().stat(row->file_path.c_str(), &info) == 0;
  return detail;
}

Json set_date_taken(Invocation& inv) {
  auto media_id = inv.arg<int64_t>("mediaId");
  auto date_taken = inv.arg<std::string>("dateTaken");
  // Checked before the write lock is taken, so an unreadable date changes nothing and does not
  // hold up other work.
  if (!db::is_readable_date(date_taken)) {
    // Dumping the value as JSON puts it in quotes and escapes control characters, so an empty date
    // still shows in the message, as "".
    throw CommandError(
        fmt::format("Invalid date taken: expected YYYY-MM-DD HH:MM:SS or YYYY-MM-DD, got {}", Json(date_taken).dump()));
  }
  auto conn = inv.db().lock_write();
  database_work([&] { services::set_date_taken(*conn, media_id, date_taken); });
  return nullptr;
}

// An absent or null sortField compares unequal to "date_imported", so it groups by date taken and
// is not an error.
Json get_date_groups(Invocation& inv) {
  auto media_type = inv.arg<std::optional<std::string>>("mediaType");
  auto favorites_only = inv.arg<bool>("favoritesOnly");
  // The months of the order the grid shows: import dates for "date_imported", else dates taken.
  const bool by_import_date = inv.arg<std::optional<std::string>>("sortField") == "date_imported";
  auto conn = inv.db().lock_read();
  auto months =
      database_work([&] { return db::count_media_by_month(*conn, media_type, favorites_only, by_import_date); });
  // Created as an array so that a library with no matching months answers [] and not null.
  Json groups = Json::array();
  // Months count from 1 and the name table from 0: month 3 of 2024 reads kMonthNames.at(2) and is
  // labelled "March 2024". The groups keep the order in which the query returned them.
  for (const auto& [year, month, count] : months) {
    // strftime('%m') only yields 01..12, so the name lookup is always in range.
    groups.push_back(Json{{"year", year},
                          {"month", month},
                          {"count", count},
                          {"label", fmt::format("{} {}", kMonthNames.at(month - 1), year)}});
  }
  return groups;
}

Json get_date_at_offset(Invocation& inv) {
  auto offset = inv.arg<int64_t>("offset");
  auto sort_field = inv.arg<std::string>("sortField");
  auto sort_direction = inv.arg<std::string>("sortDirection");
  auto conn = inv.db().lock_read();
  // Only the query and its conversion are covered. The arguments and the lock are taken above, so
  // a missing offset still rejects the call with an error.
  try {
    return db::opt_json(db::date_at_offset(*conn, offset, sort_field, sort_direction));
  } catch (const std::exception&) {
    return nullptr;  // this command answers null rather than an error
  }
}

}  // namespace

void register_library_commands(CommandRegistry& registry) {
  registry.add("greet", greet).args({"name"});
  registry.add("get_media_count", get_media_count).args({"sourceId"});
  registry.add("get_media_page", get_media_page).args({"offset", "limit"});
  // The list must hold the keys read through read_filter as well as those the handler reads
  // itself. Without "tagId", for example, the call would fail as soon as read_filter asked for it,
  // even if the front end had sent no tag.
  registry.add("get_media_page_filtered", get_media_page_filtered)
      .args({"offset", "limit", "sortField", "sortDirection", "mediaType", "favoritesOnly", "tagId", "missingThumbnail", "sourceId"});
  registry.add("get_filtered_media_count", get_filtered_media_count)
      .args({"mediaType", "favoritesOnly", "tagId", "missingThumbnail", "sourceId"});
  registry.add("search_media", search_media).args({"query", "offset", "limit", "mediaType", "favoritesOnly"});
  registry.add("search_media_count", search_media_count).args({"query", "mediaType", "favoritesOnly"});
  registry.add("get_media_for_month", get_media_for_month).args({"year", "month", "mediaType", "favoritesOnly"});
  registry.add("get_media_detail", get_media_detail).args({"mediaId"});
  registry.add("set_date_taken", set_date_taken).args({"mediaId", "dateTaken"});
  registry.add("get_date_groups", get_date_groups).args({"mediaType", "favoritesOnly", "sortField"});
  registry.add("get_date_at_offset", get_date_at_offset).args({"offset", "sortField", "sortDirection"});
}

}  // namespace velvio::commands
