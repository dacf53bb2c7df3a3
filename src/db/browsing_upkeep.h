#pragma once
// Adding many rows to a catalogue that holds few (a library's first folder): each row would go into
// every browsing index on media (browsing_indexes.h) and through the insert triggers of the counts
// kept beside the table (browsing_tables.h, browsing_counts.h), and each commit would write those
// indexes' pages again. Instead they are set aside for the insert and built once from the table
// afterwards: CREATE INDEX sorts once, each side structure is filled by one statement.
//
// A catalogue with them set aside reads as one without them: the browsing statements give the same
// rows without the indexes, and the side structures are read only when all of their parts are there
// (the missing insert trigger tells), else the plain statements on the table. The schema itself is
// the mark of what is missing: every start builds what is, so a catalogue left by a scan stopped
// between its inserts and the build is whole again after its next start. The other triggers (sync's
// bookkeeping, the paired flag, the name search's own) keep running.
#include <cstdint>
#include <functional>

#include "db/sqlite.h"

namespace velvio::db {

// The number of media rows, counting no further than `limit`.
int64_t count_media_rows_up_to(Connection& conn, int64_t limit);

// Drops the browsing indexes on media and the insert triggers of the kept counts, in one
// transaction (tried again while the catalogue is only busy). Throws DbError.
void set_aside_browsing_upkeep(Connection& conn);

// Builds whatever of the browsing indexes and side structures is missing, each index and each
// structure in a transaction of its own, after each of which `between` runs (where a scan lets
// other writers take the write lock). A failure is logged and leaves that part to the next start.
void build_browsing_upkeep(Connection& conn, const std::function<void()>& between);

}  // namespace velvio::db
