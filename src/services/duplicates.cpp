// Duplicate detection and resolution: see duplicates.h.
#include "services/duplicates.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <tuple>

#include "core/log.h"
#include "core/log_targets.h"
#include "services/jobs/job_runner.h"
#include "services/jobs/progress.h"
#include "image/phash.h"
#include "db/trash.h"

namespace velvio::services {

void to_json(Json& j, const DuplicateScanProgress& p) {
  j = Json{{"total_comparisons", p.total_comparisons}, {"completed", p.completed},
           {"duplicates_found", p.duplicates_found}};
}
void to_json(Json& j, const DuplicateScanSummary& s) {
  j = Json{{"groups_found", s.groups_found}, {"duplicates_found", s.duplicates_found},
           {"potential_space_savings", s.potential_space_savings}, {"errors", s.errors}};
}

// ---- Resolution

db::BulkResult auto_resolve_duplicates(db::Connection& conn, bool remove_non_keepers) {
  db::BulkResult result;
  int64_t resolved = 0;
  int64_t deleted = 0;
  for (const db::DuplicateGroup& group : db::list_duplicate_groups(conn)) {
    const std::vector<db::DuplicateMember> members = db::list_duplicate_members(conn, group.id);
    if (members.empty()) continue;
    auto rank = [](const db::DuplicateMember& m) { return std::make_tuple(m.has_exif, m.is_favorite, m.file_size); };
    const db::DuplicateMember* keeper = &members.front();
    for (const db::DuplicateMember& m : members) {
      if (rank(m) >= rank(*keeper)) keeper = &m;  // the last of equals wins
    }
    try {
      db::set_duplicate_keeper(conn, group.id, keeper->media_id);
    } catch (const db::DbError& e) {
      result.errors.push_back(fmt::format("Failed to set keeper for group {}: {}", group.id, e.what()));
      continue;
    }
    if (remove_non_keepers) {
      std::vector<int64_t> others;
      for (const db::DuplicateMember& m : members) {
        if (&m != keeper) others.push_back(m.media_id);
      }
      try {
        deleted += db::soft_delete_media(conn, others);
      } catch (const db::DbError&) {
        let_go("the group is still resolved; its copies stay where they are");
      }
    }
    try {
      db::mark_duplicate_group_resolved(conn, group.id);
      ++resolved;
    } catch (const db::DbError& e) {
      result.errors.push_back(fmt::format("Failed to resolve group {}: {}", group.id, e.what()));
    }
  }
  result.count = static_cast<uint64_t>(resolved + deleted);
  return result;
}

// ---- Grouping

namespace {

// A hash decoded once for the whole scan. Hashes of up to 8 bytes (all that the program makes)
// are compared as one word; longer ones byte by byte.
struct DecodedHash {
  bool valid = false;
  uint32_t length = 0;
  uint64_t word = 0;  // the first bytes, the first byte highest
  std::vector<uint8_t> bytes;
};

DecodedHash decode(const std::string& text) {
  DecodedHash h;
  auto bytes = image::decode_perceptual_hash(text);
  if (!bytes) return h;
  h.valid = true;
  h.length = static_cast<uint32_t>(bytes->size());
  for (size_t i = 0; i < 8; ++i) h.word = (h.word << 8) | (i < bytes->size() ? (*bytes)[i] : 0);
  h.bytes = std::move(*bytes);
  return h;
}

uint32_t distance(const DecodedHash& a, const DecodedHash& b) {
  const uint32_t common = std::min(a.length, b.length);
  if (common > 8) return image::hash_distance(a.bytes, b.bytes);
  if (common == 0) return 0;
  const uint64_t mask = common == 8 ? ~uint64_t{0} : ~(~uint64_t{0} >> (8 * common));
  return static_cast<uint32_t>(std::popcount((a.word ^ b.word) & mask));
}

// The pair test after the grouped check, the decoding and the equal sizes.
bool same_shape_and_date(const ScanItem& a, const ScanItem& b) {
  if (a.width && b.width) {
    if (*a.width != *b.width) return false;
    if (a.height.has_value() != b.height.has_value()) return false;
    if (a.height && *a.height != *b.height) return false;
  }
  if (a.date_taken && b.date_taken && *a.date_taken != *b.date_taken) return false;
  return true;
}

}  // namespace

GroupingCounts group_duplicates(const std::vector<ScanItem>& items, uint32_t threshold,
                                const GroupingCallbacks& callbacks) {
  const size_t n = items.size();
  std::vector<DecodedHash> hashes;
  hashes.reserve(n);
  for (const ScanItem& item : items) hashes.push_back(decode(item.hash));

  // The items ordered by size, then by list position: each size bucket is a run, in list order.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a].file_size < items[b].file_size; });
  std::vector<size_t> position(n);
  std::vector<size_t> bucket_end(n);
  for (size_t p = 0; p < n; ++p) position[order[p]] = p;
  for (size_t p = n; p-- > 0;) {
    bucket_end[p] = (p + 1 < n && items[order[p + 1]].file_size == items[order[p]].file_size) ? bucket_end[p + 1]
                                                                                                : p + 1;
  }

  // The walk keeps the members of a group the catalogue refused free for later seeds, so its own
  // groups cannot tell how many were lost. Beside it goes the walk as it would have gone had every
  // group been stored: each of its groups that the catalogue does not hold as found counts once as
  // refused. The two walks are one until the first refusal.
  std::vector<char> grouped(n, 0);
  std::vector<char> grouped_if_stored(n, 0);
  bool refusals = false;
  GroupingCounts counts;
  std::vector<size_t> group, group_if_stored;
  std::vector<int64_t> ids;
  // The seed's group among the items that `taken` leaves free.
  auto collect = [&](size_t i, const std::vector<char>& taken, std::vector<size_t>& out) {
    out.assign(1, i);
    if (!hashes[i].valid) return;
    for (size_t p = position[i] + 1; p < bucket_end[position[i]]; ++p) {
      const size_t j = order[p];
      if (taken[j] || !hashes[j].valid) continue;
      if (distance(hashes[i], hashes[j]) > threshold) continue;
      if (!same_shape_and_date(items[i], items[j])) continue;
      out.push_back(j);
    }
  };
  const int64_t last = static_cast<int64_t>(n) - 1;
  for (size_t i = 0; i < n && !callbacks.stop.stop_requested(); ++i) {
    const bool one_walk = !refusals;
    bool stored = false;
    if (!grouped[i]) {
      collect(i, grouped, group);
      // Pairs of seeds 0..i: (i + 1) seeds, seed k with (n - 1 - k) later items.
      const int64_t seeds = static_cast<int64_t>(i) + 1;
      const int64_t completed = seeds * last - seeds * (seeds - 1) / 2;
      if (callbacks.on_seed) callbacks.on_seed(i, completed, counts.duplicates);
      if (group.size() >= 2 && callbacks.store) {
        ids.clear();
        for (size_t k : group) ids.push_back(items[k].id);
        stored = callbacks.store(ids);
        if (stored) {
          for (size_t k : group) grouped[k] = 1;
          ++counts.groups;
          counts.duplicates += static_cast<int64_t>(group.size()) - 1;
        } else {
          refusals = true;
        }
      }
    }
    if (grouped_if_stored[i] || !callbacks.store) continue;
    if (one_walk) {
      group_if_stored = group;
    } else {
      collect(i, grouped_if_stored, group_if_stored);
    }
    if (group_if_stored.size() < 2) continue;
    for (size_t k : group_if_stored) grouped_if_stored[k] = 1;
    if (!(stored && group_if_stored == group)) ++counts.refused;
  }
  return counts;
}

// ---- The scan

namespace {


DuplicateScanSummary scan(JobContext& job, uint32_t threshold, const DuplicateScanOptions& options) {
  DuplicateScanSummary summary;
  db::Connection& conn = job.connection();
  try {
    db::clear_unresolved_duplicate_groups(conn);
  } catch (const db::DbError& e) {
    log::warn(log::target::kCommands, "Failed to clear old groups: {}", e.what());
    summary.errors.push_back(fmt::format("Failed to clear old groups: {}", e.what()));
  }

  std::vector<ScanItem> items;
  try {
    items = db::load_hashed_photos(conn);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to get media for duplicate check: {}", e.what());
    summary.errors.push_back(fmt::format("Failed to get media for duplicate check: {}", e.what()));
    return summary;
  }
  const int64_t n = static_cast<int64_t>(items.size());
  if (n < 2) return summary;

  const int64_t total = n * (n - 1) / 2;
  log::info(log::target::kCommands, "Starting duplicate scan: {} items, {} comparisons", n, total);
  emit_quietly(job.app, Event::duplicate_scan_progress, DuplicateScanProgress{total, 0, 0});

  const std::string match_type = threshold == 0 ? "exact" : "similar";
  // One sixty-fourth less per allowed differing bit; a threshold beyond 64 bits allows any hash
  // and scores 0.
  const double similarity_score = std::max(0.0, static_cast<double>(threshold) * -0.015625 + 1.0);
  ProgressThrottle<DuplicateScanProgress> throttle(job.app, Event::duplicate_scan_progress, options.progress_interval);
  db::DuplicateGroupWriter writer(conn, match_type, similarity_score, options.write_batch);

  // The outcome of every group offered for storing, in order, and how many of them a commit has
  // made final. When a batch is lost, the walk starts again: the final outcomes are answered from
  // memory, the rest are written again one group per transaction. The walk depends only on these
  // outcomes, so it takes the same course up to the lost groups.
  std::vector<char> outcomes;
  size_t final_outcomes = 0;
  GroupingCounts counts;
  for (;;) {
    size_t offers = 0;
    GroupingCallbacks callbacks;
    callbacks.stop = job.stop;
    callbacks.on_seed = [&](size_t, int64_t completed, int64_t duplicates) {
      writer.tick();
      if (writer.committed()) final_outcomes = outcomes.size();
      throttle.offer(completed, DuplicateScanProgress{total, completed, duplicates});
    };
    callbacks.store = [&](const std::vector<int64_t>& ids) {
      const size_t offer = offers++;
      if (offer < final_outcomes) return outcomes[offer] != 0;
      const bool stored = writer.store(ids);
      outcomes.push_back(stored);
      if (writer.committed()) final_outcomes = outcomes.size();
      return stored;
    };
    try {
      counts = group_duplicates(items, threshold, callbacks);
      writer.commit();
      break;
    } catch (const db::DuplicateBatchLost&) {
      outcomes.resize(final_outcomes);
      writer.unbatch();
      throttle.restart();
    }
  }
  throttle.flush();
  // A group the catalogue did not take is no group found, but neither is it nothing: say so.
  if (counts.refused > 0) {
    summary.errors.push_back(
        fmt::format("{} duplicate groups could not be stored: {}", counts.refused, writer.failure()));
    log::error(log::target::kCommands, "{}", summary.errors.back());
  }

  summary.groups_found = counts.groups;
  summary.duplicates_found = counts.duplicates;
  try {
    summary.potential_space_savings = db::get_duplicate_stats(conn).potential_space_savings;
  } catch (const db::DbError&) {
    summary.potential_space_savings = 0;
  }
  log::info(log::target::kCommands, "Duplicate scan complete: {} groups, {} duplicates", counts.groups,
            counts.duplicates);
  return summary;
}

}  // namespace

Job duplicate_scan_job(uint32_t threshold, const DuplicateScanOptions& options) {
  auto summary = std::make_shared<DuplicateScanSummary>();
  return Job{"Duplicate scan", JobKind::DuplicateScan,
             [summary, threshold, options](JobContext& job) { *summary = scan(job, threshold, options); },
             [summary](const AppState& app, const std::optional<std::string>&) {
               emit_quietly(app, Event::duplicate_scan_complete, *summary);
             }};
}

bool start_duplicate_scan(uint32_t threshold, const AppState& app) {
  return app.jobs->start(app, duplicate_scan_job(threshold));
}

}  // namespace velvio::services
