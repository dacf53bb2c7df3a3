#pragma once
// Stored edit records (save, clear, read, each change queued for sync as `media_edits`), edited
// copies beside an item's file, and prints. Every function runs on the caller's write or read
// connection, whose lock the caller holds for the whole call (rendering included), and throws
// Error whose text is the command's reply.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/sqlite.h"
#include "platform/printer.h"

namespace velvio::services {

// Stores the record's text unchanged (the caller has checked that it reads as a record), or NULL,
// and queues `media_edits` when the item has a server id. Throws DbError from the UPDATE only.
void store_edits(db::Connection& conn, int64_t media_id, const std::optional<std::string>& edits_json);

// Renders the item's edits into "{stem}_edited.{ext}" (numbered when taken) beside its file, which
// must lie inside a source folder (services/source_folders.h); the copy takes its name only once
// it is whole and on disk. Catalogues the copy with the item's dates, camera data and position, and
// makes its thumbnail (ffmpeg looked for in `bin_dir` first). Returns the copy's path.
std::string export_edited(db::Connection& conn, int64_t media_id,
                          const std::optional<std::filesystem::path>& bin_dir);

// Renders the item (with its edits, when it has any that read) as a JPEG in a private folder and
// hands it to the printer. Takes the read connection's lock only to read the row: rendering and
// the printer run without one.
void print_media(db::Database& database, int64_t media_id, platform::Printer& printer);

}  // namespace velvio::services
