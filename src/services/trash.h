#pragma once
// The trash: moving items into it (alone or in bulk, with progress) and restoring them, each change
// queued for the sync server per item that has a server id, in the change's own transaction.
// Callers hold the write connection. A large change is written to the trash log (db/trash_log.h),
// which the catalogue reads through at once and the background applies to the media rows.
#include <cstdint>
#include <span>

#include "core/events.h"
#include "db/records.h"
#include "db/sqlite.h"
#include "services/bulk_change.h"

namespace velvio {
struct AppState;  // services/app_state.h
}

namespace velvio::services {

// Changes of this many items or more go through the trash log: the large requests of the
// bulk-change procedure.
inline constexpr size_t kLoggedTrashChange = kBulkTransactionThreshold;

// A member of the bulk-change procedure (services/bulk_change.h), operation "delete"; queues
// "media_delete" per id given. A large request is logged.
db::BulkResult delete_media_items(db::Connection& conn, EventSink& events, std::span<const int64_t> ids);

// One statement whatever the list's length (so no more ids than SQLite binds in one statement), in
// one transaction with its sync actions. Only items in the trash come back; the count is the items
// restored, and "media_update" {is_deleted: false} is queued per id given whose item was restored.
// A large request is logged. Throws DbError; nothing is restored or queued then.
db::BulkResult restore_media_items(db::Connection& conn, std::span<const int64_t> ids);

// Starts applying the trash log in the background, on the job runner, when it holds rows; runs of
// it may overlap (each batch takes the write lock). Any thread; the caller holds no lock.
void apply_trash_log_in_background(const AppState& app);

}  // namespace velvio::services
