#pragma once
// Item counts kept beside the media table for two questions that would otherwise read every row: the
// month groups, and the count of a search for a folder path. Each table holds the live items (not in
// the trash, not empty) counted by their type, whether they are a favourite, and either the month of
// their date taken (else import date) or their folder (the path up to its last "/"), so every filter
// of the two commands is answered by a few hundred or thousand rows. Like the browsing tables, they
// are not part of the numbered schema: every start adds them when missing, and triggers on the media
// rows keep them in step with whatever writes the catalogue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

// Adds the tables and their triggers when a part is missing and fills them from the table, in one
// transaction. A catalogue that cannot take them is still opened: the failure is logged and the
// groups and counts are read from the table as before. Runs on the write connection at start-up.
void ensure_browsing_counts(Connection& conn);

// Whether this catalogue has the tables and their triggers.
bool has_browsing_counts(Connection& conn);

struct MonthCountText {
  std::string month;  // strftime('%Y-%m') of the item's date; empty where SQLite cannot read the date
  int64_t count = 0;
};

// The kept counts of the live items by month, for the type (when given) and the favourites only (when
// set); months without items are left out, in no particular order. None without the tables.
std::optional<std::vector<MonthCountText>> read_month_counts(Connection& conn,
                                                             const std::optional<std::string>& media_type,
                                                             bool favorites_only);

// The number of live items whose name or path holds the text of a name search (search_pattern) that
// ends with "/": the name of an item has no "/", and a match of such a text lies wholly inside the
// item's folder, so the folders' counts answer it. None when they cannot: without the tables, for any
// other text, or when an item of the filtered list has a "/" in its name.
std::optional<int64_t> count_folder_matches(Connection& conn, std::string_view query,
                                            const std::optional<std::string>& media_type, bool favorites_only);

}  // namespace velvio::db
