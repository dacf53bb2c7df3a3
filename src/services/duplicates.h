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
#include <string>
#include <vector>

#include "core/json.h"
#include "services/app_state.h"
#include "db/records.h"
#include "db/sqlite.h"
#include "services/job.h"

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
};
struct DuplicateStats {
  int64_t total_groups = 0;
  int64_t unresolved_groups = 0;
  int64_t total_duplicates = 0;
  int64_t potential_space_savings = 0;
};
struct DuplicateMember {
  int64_t group_id = 0;
  int64_t media_id = 0;
  bool is_keeper = false;
  std::string file_path;
  std::string file_name;
  int64_t file_size = 0;
  std::optional<std::string> date_taken;
  bool is_favorite = false;
  bool has_exif = false;  // camera make or date taken present
};
struct DuplicateGroup {
  int64_t id = 0;
  std::string match_type;  // "exact" or "similar"
  std::optional<double> similarity_score;
  bool is_resolved = false;
  std::string created_at;
  std::vector<DuplicateMember> members;
};
void to_json(Json& j, const DuplicateScanProgress& p);
void to_json(Json& j, const DuplicateScanSummary& s);
void to_json(Json& j, const DuplicateStats& s);
void to_json(Json& j, const DuplicateMember& m);
void to_json(Json& j, const DuplicateGroup& g);

// ---- Statements, each on the connection given; failures throw db::DbError.

// Deletes the unresolved groups and their members (members first; no transaction).
void clear_unresolved_duplicate_groups(db::Connection& conn);
// The unresolved groups that still have two members outside the trash, newest first, without members.
std::vector<DuplicateGroup> list_duplicate_groups(db::Connection& conn);
// A group's members outside the trash, the keeper first, then larger files first.
std::vector<DuplicateMember> list_duplicate_members(db::Connection& conn, int64_t group_id);
// Makes the item the group's only keeper (an item outside the group leaves it without one).
void set_keeper(db::Connection& conn, int64_t group_id, int64_t media_id);
void mark_group_resolved(db::Connection& conn, int64_t group_id);
DuplicateStats get_duplicate_stats_query(db::Connection& conn);
// The unresolved groups, each with its members.
std::vector<DuplicateGroup> get_duplicate_groups(db::Connection& conn);

// Picks each unresolved group's keeper anew (EXIF, then favourite, then size; the last of equals),
// optionally trashes the others, and resolves the group. The count is the groups resolved plus the
// items trashed; the errors are the per-group failures in the order they arose. Fails as a whole
// only when a list fails.
db::BulkResult auto_resolve_duplicates(db::Connection& conn, bool remove_non_keepers);

// ---- The scan.

// One hashed photo as the scan sees it.
struct ScanItem {
  int64_t id = 0;
  std::string hash;
  int64_t file_size = 0;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<std::string> date_taken;
};

struct GroupingCallbacks {
  // After each seed that was not already in a group: the seed's list index, the pair tests done
  // so far (those of every earlier seed and of this one, as the all-pairs walk counts them), and
  // the duplicates found before this seed's group.
  std::function<void(size_t seed, int64_t completed, int64_t duplicates)> on_seed;
  // Stores a group (the seed's id first, then the joiners in list order); false when it could not
  // be stored, which leaves its members free for later seeds.
  std::function<bool(const std::vector<int64_t>& ids)> store;
};

struct GroupingCounts {
  int64_t groups = 0;
  int64_t duplicates = 0;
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

// The scan's thread body: replaces the unresolved groups by the groups found now, sends
// `duplicate-scan-progress` and always ends with `duplicate-scan-complete`, clearing the scan flag
// just before it. Never throws.
void run_duplicate_scan(uint32_t threshold, const AppState& app, const DuplicateScanOptions& options = {});

// The process-wide flag that admits one scan at a time.
JobFlag& duplicate_scan_flag();

// Starts a scan on a new thread; false when one is already running.
bool start_duplicate_scan(uint32_t threshold, const AppState& app);

}  // namespace velvio::services
