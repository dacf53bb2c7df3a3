#pragma once
// The trash: moving items into it (alone or in bulk, with progress) and restoring them, each change
// queued for the sync server per item that has a server id, in the change's own transaction.
// Callers hold the write connection.
#include <cstdint>
#include <span>

#include "core/events.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace velvio::services {

// A member of the bulk-change procedure (services/bulk_change.h), operation "delete"; queues
// "media_delete" per id given.
db::BulkResult delete_media_items(db::Connection& conn, EventSink& events, std::span<const int64_t> ids);

// One statement whatever the list's length (so no more ids than SQLite binds in one statement), in
// one transaction with its sync actions. Only items in the trash come back; the count is the items
// restored, and "media_update" {is_deleted: false} is queued per id given whose item was restored.
// Throws DbError; nothing is restored or queued then.
db::BulkResult restore_media_items(db::Connection& conn, std::span<const int64_t> ids);

}  // namespace velvio::services
