#pragma once
// Indexes that let the library's browsing statements (pages, counts, month groups, the name search,
// the trash, an album's or a tag's items) read a library of a million items in index order, or a narrow index,
// instead of scanning and sorting the whole table.
// They are not part of the numbered schema: every start creates the missing ones, so a catalogue
// made by an earlier build gets them at its next start, and its version stays as it was.
#include <functional>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace velvio::db {

struct BrowsingIndex {
  std::string_view name;
  std::string_view create_sql;
};

const std::vector<BrowsingIndex>& browsing_indexes();

// Creates the browsing indexes that are missing and writes the planner's statistics for the media
// table, each index in a transaction of its own (tried again while the catalogue is only busy), after
// which `between` runs when given. A catalogue that cannot take them (read-only, full disk) is still
// opened: the failure is logged and only speed is lost. Runs on the write connection at start-up,
// after the migrations, and after a scan that set the indexes aside (browsing_upkeep.h).
void ensure_browsing_indexes(Connection& conn, const std::function<void()>& between = {});

}  // namespace velvio::db
