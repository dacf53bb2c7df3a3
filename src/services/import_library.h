#pragma once
// Imported files into the library: the import folder joins the catalogue through the source that
// already covers it, or a new "Imported Media" source, and is then scanned with its subfolders.
// Log lines go to velvio_lib::commands.
#include <string>

#include "db/sqlite.h"
#include "services/app_state.h"
#include "services/scanner.h"

namespace velvio::services {

// True when a source at `source_path` covers `folder`: both compared with "\" as "/" and in lower
// case, trailing separators trimmed; the same folder or one below it ("/" covers every folder).
bool source_covers_folder(const std::string& source_path, const std::string& folder);

// Checks the folder, finds or creates its source and scans it, all on `conn` (the caller holds the
// write lock). Throws Error with the command's failure text ("Import folder does not exist: {}",
// "Import path is not a directory: {}", "Database error: {}", "Failed to add source: {}",
// "Scan error: {}").
ScanResult add_imported_files_to_library(db::Connection& conn, const std::string& folder, const AppState& app);

}  // namespace velvio::services
