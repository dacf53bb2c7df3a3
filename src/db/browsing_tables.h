#pragma once
// Side tables the browsing statements read instead of the media table. The page keys of album and
// tag links: a table per kind of link holds one row per link of a live item (not in the trash, not
// empty) with the key its list is sorted on, in list order, so an album's or a tag's page and count
// read one narrow index instead of looking up every link's item. The item counts of the folders:
// one row per folder with its number of live items. Like the browsing indexes, the tables are not
// part of the numbered schema: every start adds them when missing, and triggers on the links and on
// media rows keep them in step with whatever writes the catalogue, so the plain statements on the
// links and the table give the same lists and counts.
#include "db/sqlite.h"

namespace velvio::db {

// Adds the tables with their indexes and triggers when a part is missing and fills them from the
// links and the table, in one transaction. A catalogue that cannot take them (read-only, full disk)
// is still opened: the failure is logged and the lists and counts are read from the links and the
// table as before. Runs on the write connection at start-up, after the migrations.
void ensure_browsing_tables(Connection& conn);

// Whether this catalogue has the tables, their indexes and their triggers.
bool has_browsing_tables(Connection& conn);

}  // namespace velvio::db
