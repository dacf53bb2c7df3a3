#pragma once
// Duplicate detection and resolution.
//
// A background scan groups photos whose perceptual hashes lie within a Hamming distance of each
// other and that agree in file size and, where both are known, in dimensions and date taken. Each
// group is stored unresolved with one keeper; the user changes keepers, resolves groups, or lets
// auto_resolve_duplicates pick the keepers and move the others to the trash. Resolved groups stay
// as a record and survive later scans, which replace only the unresolved ones.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/app_state.h"
#include "db/duplicate_groups.h"
#include "db/hashes.h"
#include "db/records.h"
#include "db/sqlite.h"
#include "services/jobs/job_runner.h"

namespace velvio::services {

inline constexpr uint32_t kDefaultDuplicateThreshold = 5;

struct DuplicateScanProgress {
  int64_t total_comparisons = 0;
  int64_t completed = 0;
  int64_t duplicates_found = 0;
};
struct DuplicateScanSummary {
  int64_t groups_found = 0;
  int64_t duplicates_found = 0;
  int64_t potential_space_savings = 0;
  std::vector<std::string> errors;  // writes and reads of the catalogue that failed, with the cause
};
void to_json(Json& j, const DuplicateScanProgress& p);
void to_json(Json& j, const DuplicateScanSummary& s);

// Picks each unresolved group's keeper anew (EXIF, then favourite, then size; the last of equals),
// optionally trashes the others, and resolves the group. The count is the groups resolved plus the
// items trashed; the errors are the per-group failures in the order they arose. Fails as a whole
// only when a list fails.
db::BulkResult auto_resolve_duplicates(db::Connection& conn, bool remove_non_keepers);

// ---- The scan.

// One hashed photo as the scan sees it.
using ScanItem = db::HashedPhoto;

struct GroupingCallbacks {
  // After each seed that was not already in a group: the seed's list index, the pair tests done
  // so far (those of every earlier seed and of this one, as the all-pairs walk counts them), and
  // the duplicates found before this seed's group.
  std::function<void(size_t seed, int64_t completed, int64_t duplicates)> on_seed;
  // Stores a group (the seed's id first, then the joiners in list order); false when it could not
  // be stored, which leaves its members free for later seeds.
  std::function<bool(const std::vector<int64_t>& ids)> store;
  // Once a stop is requested, the walk ends before its next seed.
  std::stop_token stop;
};

struct GroupingCounts {
  int64_t groups = 0;
  int64_t duplicates = 0;
  // Groups that could not be stored, each counted once: the groups of the walk as it would have
  // gone had every group been stored that the catalogue does not hold as they were found (the later
  // offers of a refused group's free members are not counted again).
  int64_t refused = 0;
};

// The greedy grouping: each item in list order that is not yet grouped becomes a seed and takes
// every later ungrouped item that passes the pair test with it (the seed only, never the other
// members). Equal file size is part of the test, so a seed only looks at the later items of its
// own size; each hash is decoded once. The groups are exactly those of comparing every pair.
GroupingCounts group_duplicates(const std::vector<ScanItem>& items, uint32_t threshold,
                                const GroupingCallbacks& callbacks);

struct DuplicateScanOptions {
  // The shortest time between two progress events after the first; the last seed's progress is
  // always sent. Zero sends one event per seed.
  std::chrono::milliseconds progress_interval{100};
  // The longest time the groups found share one transaction before they are committed; zero
  // commits every group on its own.
  std::chrono::milliseconds write_batch{50};
};

// The scan (kind DuplicateScan), for the runner: it replaces the unresolved groups by the groups
// found now, sends `duplicate-scan-progress` and always ends with `duplicate-scan-complete`. A stop
// ends the walk between seeds; the groups found until then are kept.
Job duplicate_scan_job(uint32_t threshold, const DuplicateScanOptions& options = {});

// Starts a scan on the state's job runner; false when one is already running. Any thread.
bool start_duplicate_scan(uint32_t threshold, const AppState& app);

}  // namespace velvio::services
