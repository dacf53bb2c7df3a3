#pragma once
// Path reconciliation: after a pull, catalogue rows may name paths where this PC has no file while
// a file of the same name and size lies elsewhere under the shared root. One walk of the root
// indexes every photo and video by (lower-cased name, size); each live row whose file is missing is
// pointed at a file with its key, the one sharing the longest tail of folders when there are
// several. Runs on the caller's thread and connection, without a transaction (each update stands
// on its own); sends `reconcile-progress` and `reconcile-complete`.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "db/sqlite.h"

namespace velvio::sync {

// Returns (fixed, still_missing). Throws SyncError "Shared root does not exist: {}" before any
// walking, or "DB error: {}" when the media rows cannot be read; neither sends an event.
std::pair<uint64_t, uint64_t> reconcile_file_paths(EventSink& events, db::Connection& conn,
                                                    const std::string& shared_root);

// "\" turned into "/", then lower-cased (full Unicode); for comparing only.
std::string normalise_for_match(std::string_view path);

// How many trailing segments (split on "/", empty ones kept) the normalised old path and the
// candidate (normalised here) share before the first difference.
size_t common_suffix_segments(std::string_view normalised_old, std::string_view candidate);

// The candidate sharing the most trailing segments with the old path; on a tie the later one in
// the list. The list must not be empty.
const std::string& best_path_match(const std::vector<std::string>& candidates, std::string_view normalised_old);

}  // namespace velvio::sync
