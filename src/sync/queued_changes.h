#pragma once
// What the changes still queued in this PC's outbox will write on the server, as keys
// (change_keys.h). A queued change reaches the server after everything the poll sees now, so its
// value is the one every PC ends with: the poll passes over the incoming changes of the same
// fields, and a row paired with a record another PC uploaded keeps those fields when it takes the
// record's other values. Read on the sync task's own connection.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "sync/change_keys.h"

namespace velvio::sync {

// Items are keyed by their server ids. A media item queued before its upload and still unpaired
// is keyed by its local id, and so are its links with a paired tag or album; so are a tag or album
// whose create waits, and its links with a paired item.

// The keys of every queued change not given up. A catalogue failure is logged and counts as none.
WrittenKeys queued_change_keys(db::Connection& conn);
// Adds the keys of the queued changes after outbox row `after_id`; the last row read, or
// `after_id` when there is none (or on a catalogue failure, logged).
int64_t add_queued_change_keys(db::Connection& conn, WrittenKeys& keys, int64_t after_id);

// Names a tag or album row after its first server id (identity.h: name_row_after_first), unless a
// rename of the row waits in the queue here: it reaches the server after that name, so the row
// keeps the name given here, which every PC ends with. A catalogue failure names the row.
void name_row_after_first_unless_renamed_here(db::Connection& conn, RecordKind kind, int64_t local_id,
                                              int64_t server_id, const std::string& name);

// The reply of a create may name the record: one the server already had of that name in another
// spelling ("Pets" for "pets", "Été" for "ÉTÉ"). The row then takes the name every other PC shows,
// as name_row_after_first_unless_renamed_here. A catalogue failure leaves the row's name.
void take_created_name(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id,
                       const std::optional<std::string>& name);

}  // namespace velvio::sync
