#pragma once
// Export of a selection into a folder: the preview counts, the request check and the export job,
// which copies or re-encodes item after item (rendering stored edits), reports `export-progress`
// after every fifth item and the last, and ends with `export-complete`. One export runs at a time
// (the job runner's Export flag); the job reads nothing from the catalogue.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/records.h"
#include "db/sqlite.h"
#include "services/app_state.h"

namespace velvio::services {

// The request's options (db/records.h): `resize` is the largest width and height; `format` "jpg",
// "jpeg" or "png" (other texts choose by the item's extension); `quality` above 99 counts as 100,
// none as 90.
using ExportOptions = db::ExportOptions;

struct ExportItem {
  std::string file_path;
  std::string file_name;
  std::string media_type;
  std::optional<std::string> edits_json;
};

struct ExportSummary {
  uint64_t exported = 0;
  uint64_t skipped = 0;
  std::vector<std::string> errors;  // the first 20 failures, "{file name}: {reason}"
  // Exported items whose copy holds less than the original, "{file name}: {what}" (first 20).
  std::vector<std::string> notes;
};

// Counts photos and videos of the ids and sums their file sizes; ids without a row are skipped.
// Runs on the caller's read connection. Returns {photo_count, video_count, total_size}.
Json get_export_preview(db::Connection& conn, std::span<const int64_t> ids);

// The items of the ids in their order (an id given twice, twice); missing rows are logged and left
// out. Runs on the caller's read connection.
std::vector<ExportItem> collect_export_items(db::Connection& conn, std::span<const int64_t> ids);

// The export itself, item by item, sending events through `emit`. Fills `summary` as it goes, so
// a caller sees what was done even if something unexpected ends the run early.
using EmitFn = std::function<void(Event event, const Json& payload)>;
void run_export(const EmitFn& emit, const std::vector<ExportItem>& items, const ExportOptions& options,
                ExportSummary& summary);

// The largest side a resizing export accepts, in whole pixels: smaller makes unusable pictures,
// larger only costs memory.
inline constexpr uint32_t kMinMaxDimension = 100;
inline constexpr uint32_t kMaxMaxDimension = 10'000;
inline constexpr const char* kMaxDimensionRefusal = "Max dimension must be a whole number of pixels from 100 to 10000";

// Throws Error kMaxDimensionRefusal unless `resize` (the request's value as sent, a number or null)
// is absent or a whole number within the bounds.
void check_max_dimension(const Json& resize);

// Checks the request and starts the export job: throws Error kMaxDimensionRefusal, "Export already
// in progress", "Destination folder does not exist" or "No valid items to export". Holds the read
// connection's lock only while it loads the rows.
void start_export(const AppState& app, std::span<const int64_t> ids, const ExportOptions& options);

}  // namespace velvio::services

