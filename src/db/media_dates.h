#pragma once
// The dates of the media table as the library reads them: the date forms the date queries
// accept, storing a date taken, the items of one month, the number of items in each month, and
// the date at a place in a sorted list.
//
// Every function runs on a connection the caller holds (the write connection for set_date_taken)
// and throws DbError; none takes a lock of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/media_queries.h"
#include "db/sqlite.h"

namespace velvio::db {

// "YYYY-MM-DD HH:MM:SS" (what the window sends and what the program writes) or "YYYY-MM-DD" (an
// EXIF date without a time), with a real calendar day. Any other text would leave strftime()
// without a year and break the month groups of the whole library.
bool is_readable_date(std::string_view text);

void set_date_taken(Connection& conn, int64_t media_id, const std::string& date_taken);
// Leaves the item without a date taken (the server's record of it has none).
void clear_date_taken(Connection& conn, int64_t media_id);

// The live, non-empty items whose date taken (else import date) lies in the month, newest first.
std::vector<MediaItem> get_media_for_month(Connection& conn, int32_t year, int32_t month,
                                           const std::optional<std::string>& media_type, bool favorites_only);

struct MonthCount {
  int32_t year = 0;
  int32_t month = 0;  // 1..12
  int64_t count = 0;
};

// The live, non-empty items counted by the month of their date taken (else import date), or of
// their import date alone with `by_import_date`, newest month first. A date SQLite cannot read has
// no year, and fails the whole list.
std::vector<MonthCount> count_media_by_month(Connection& conn, const std::optional<std::string>& media_type,
                                             bool favorites_only, bool by_import_date = false);

// The date of the item at `offset` in the list of live items sorted by import date
// (`sort_field` "date_imported") or else by date taken, falling back to the modification date;
// only "asc", exactly, is ascending. None past the end or when the date is NULL.
std::optional<std::string> date_at_offset(Connection& conn, int64_t offset, std::string_view sort_field,
                                          std::string_view sort_direction);

// The live, non-empty items that have no date taken.
int64_t count_media_without_date(Connection& conn);

}  // namespace velvio::db
