#pragma once
// The date an item was taken, as the user sets it, and its sync change. Callers hold the write
// connection.
#include <cstdint>
#include <string>

#include "db/sqlite.h"

namespace velvio::services {

// Stores the date (the caller has checked it with db::is_readable_date) and queues a
// "media_update" of `date_taken`; an item not uploaded yet keeps its change until the upload
// pairs it. Throws DbError; nothing is queued when the UPDATE fails.
void set_date_taken(db::Connection& conn, int64_t media_id, const std::string& date_taken);

}  // namespace velvio::services
