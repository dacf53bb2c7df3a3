#include "services/duplicates.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <tuple>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/database.h"
#include "db/queries.h"
#include "image/phash.h"
#include "services/trash.h"

namespace velvio::services {

void to_json(Json& j, const DuplicateScanProgress& p) {
  j = Json{{"total_comparisons", p.total_comparisons}, {"completed", p.completed},
           {"duplicates_found", p.duplicates_found}};
}
void to_json(Json& j, const DuplicateScanSummary& s) {
  j = Json{{"groups_found", s.groups_found}, {"duplicates_found", s.duplicates_found},
           {"potential_space_savings", s.potential_space_savings}};
}
void to_json(Json& j, const DuplicateStats& s) {
  j = Json{{"total_groups", s.total_groups}, {"unresolved_groups", s.unresolved_groups},
           {"total_duplicates", s.total_duplicates}, {"potential_space_savings", s.potential_space_savings}};
}
void to_json(Json& j, const DuplicateMember& m) {
  j = Json{{"group_id", m.group_id},   {"media_id", m.media_id},   {"is_keeper", m.is_keeper},
           {"file_path", m.file_path}, {"file_name", m.file_name}, {"file_size", m.file_size},
           {"date_taken", db::opt_json(m.date_taken)}, {"is_favorite", m.is_favorite}, {"has_exif", m.has_exif}};
}
void to_json(Json& j, const DuplicateGroup& g) {
  j = Json{{"id", g.id},
           {"match_type", g.match_type},
           {"similarity_score", db::opt_json(g.similarity_score)},
           {"is_resolved", g.is_resolved},
           {"created_at", g.created_at},
           {"members", g.members}};
}

// ---- Statements

void clear_unresolved_duplicate_groups(db::Connection& conn) {
  conn.prepare(
          "DELETE FROM duplicate_members WHERE group_id IN (SELECT id FROM duplicate_groups WHERE is_resolved = FALSE)")
      .execute();
  conn.prepare("DELETE FROM duplicate_groups WHERE is_resolved = FALSE").execute();
}

std::vector<DuplicateGroup> list_duplicate_groups(db::Connection& conn) {
  db::Statement stmt = conn.prepare(
      "SELECT dg.id, dg.match_type, dg.similarity_score, dg.is_resolved, dg.created_at,\n"
      "                (SELECT COUNT(*) FROM duplicate_members dm2 INNER JOIN media m2 ON dm2.media_id = m2.id "
      "WHERE dm2.group_id = dg.id AND m2.is_deleted = FALSE) as member_count\n"
      "         FROM duplicate_groups dg\n"
      "         WHERE dg.is_resolved = FALSE\n"
      "           AND (SELECT COUNT(*) FROM duplicate_members dm2 INNER JOIN media m2 ON dm2.media_id = m2.id "
      "WHERE dm2.group_id = dg.id AND m2.is_deleted = FALSE) >= 2\n"
      "         ORDER BY dg.created_at DESC");
  std::vector<DuplicateGroup> groups;
  while (stmt.step()) {
    DuplicateGroup g;
    g.id = stmt.get_int(0);
    g.match_type = stmt.get_text(1);
    g.similarity_score = stmt.get_opt_double(2);
    g.is_resolved = stmt.get_bool(3);
    g.created_at = stmt.get_text(4);
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<DuplicateMember> list_duplicate_members(db::Connection& conn, int64_t group_id) {
  db::Statement stmt = conn.prepare_cached(
      "SELECT dm.group_id, dm.media_id, dm.is_keeper,\n"
      "                m.file_path, m.file_name, m.file_size, m.date_taken, m.is_favorite,\n"
      "                (m.camera_make IS NOT NULL OR m.date_taken IS NOT NULL) as has_exif\n"
      "         FROM duplicate_members dm\n"
      "         INNER JOIN media m ON dm.media_id = m.id\n"
      "         WHERE dm.group_id = ?1 AND m.is_deleted = FALSE\n"
      "         ORDER BY dm.is_keeper DESC, m.file_size DESC");
  stmt.bind(1, group_id);
  std::vector<DuplicateMember> members;
  while (stmt.step()) {
    DuplicateMember m;
    m.group_id = stmt.get_int(0);
    m.media_id = stmt.get_int(1);
    m.is_keeper = stmt.get_bool(2);
    m.file_path = stmt.get_text(3);
    m.file_name = stmt.get_text(4);
    m.file_size = stmt.get_int(5);
    m.date_taken = stmt.get_opt_text(6);
    m.is_favorite = stmt.get_bool(7);
    m.has_exif = stmt.get_bool(8);
    members.push_back(std::move(m));
  }
  return members;
}

void set_keeper(db::Connection& conn, int64_t group_id, int64_t media_id) {
  conn.prepare_cached("UPDATE duplicate_members SET is_keeper = FALSE WHERE group_id = ?1").bind(1, group_id).execute();
  conn.prepare_cached("UPDATE duplicate_members SET is_keeper = TRUE WHERE group_id = ?1 AND media_id = ?2")
      .bind_all(group_id, media_id)
      .execute();
}

void mark_group_resolved(db::Connection& conn, int64_t group_id) {
  conn.prepare_cached("UPDATE duplicate_groups SET is_resolved = TRUE, resolved_at = CURRENT_TIMESTAMP WHERE id = ?1")
      .bind(1, group_id)
      .execute();
}

DuplicateStats get_duplicate_stats_query(db::Connection& conn) {
  auto count = [&](const char* sql) { return conn.query_int(sql).value_or(0); };
  DuplicateStats s;
  s.total_groups = count("SELECT COUNT(*) FROM duplicate_groups");
  s.unresolved_groups = count("SELECT COUNT(*) FROM duplicate_groups WHERE is_resolved = FALSE");
  s.total_duplicates = count(
      "SELECT COUNT(*) FROM duplicate_members dm\n"
      "         INNER JOIN duplicate_groups dg ON dm.group_id = dg.id\n"
      "         INNER JOIN media m ON dm.media_id = m.id\n"
      "         WHERE dg.is_resolved = FALSE AND dm.is_keeper = FALSE AND m.is_deleted = FALSE");
  s.potential_space_savings = count(
      "SELECT COALESCE(SUM(m.file_size), 0) FROM duplicate_members dm\n"
      "         INNER JOIN duplicate_groups dg ON dm.group_id = dg.id\n"
      "         INNER JOIN media m ON dm.media_id = m.id\n"
      "         WHERE dg.is_resolved = FALSE AND dm.is_keeper = FALSE AND m.is_deleted = FALSE");
  return s;
}

std::vector<DuplicateGroup> get_duplicate_groups(db::Connection& conn) {
  std::vector<DuplicateGroup> groups = list_duplicate_groups(conn);
  for (DuplicateGroup& g : groups) g.members = list_duplicate_members(conn, g.id);
  return groups;
}

db::BulkResult auto_resolve_duplicates(db::Connection& conn, bool remove_non_keepers) {
  db::BulkResult result;
  int64_t resolved = 0;
  int64_t deleted = 0;
  for (const DuplicateGroup& group : list_duplicate_groups(conn)) {
    const std::vector<DuplicateMember> members = list_duplicate_members(conn, group.id);
    if (members.empty()) continue;
    auto rank = [](const DuplicateMember& m) { return std::make_tuple(m.has_exif, m.is_favorite, m.file_size); };
    const DuplicateMember* keeper = &members.front();
    for (const DuplicateMember& m : members) {
      if (rank(m) >= rank(*keeper)) keeper = &m;  // the last of equals wins
    }
    try {
      set_keeper(conn, group.id, keeper->media_id);
    } catch (const db::DbError& e) {
      result.errors.push_back(fmt::format("Failed to set keeper for group {}: {}", group.id, e.what()));
      continue;
    }
    if (remove_non_keepers) {
      std::vector<int64_t> others;
      for (const DuplicateMember& m : members) {
        if (&m != keeper) others.push_back(m.media_id);
      }
      try {
        deleted += soft_delete_media(conn, others);
      } catch (const db::DbError&) {
        // The group is still resolved; its copies stay where they are.
      }
    }
    try {
      mark_group_resolved(conn, group.id);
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

  std::vector<char> grouped(n, 0);
  GroupingCounts counts;
  std::vector<size_t> group;
  std::vector<int64_t> ids;
  const int64_t last = static_cast<int64_t>(n) - 1;
  for (size_t i = 0; i < n; ++i) {
    if (grouped[i]) continue;
    group.assign(1, i);
    if (hashes[i].valid) {
      for (size_t p = position[i] + 1; p < bucket_end[position[i]]; ++p) {
        const size_t j = order[p];
        if (grouped[j] || !hashes[j].valid) continue;
        if (distance(hashes[i], hashes[j]) > threshold) continue;
        if (!same_shape_and_date(items[i], items[j])) continue;
        group.push_back(j);
      }
    }
    // Pairs of seeds 0..i: (i + 1) seeds, seed k with (n - 1 - k) later items.
    const int64_t seeds = static_cast<int64_t>(i) + 1;
    const int64_t completed = seeds * last - seeds * (seeds - 1) / 2;
    if (callbacks.on_seed) callbacks.on_seed(i, completed, counts.duplicates);
    if (group.size() < 2) continue;
    ids.clear();
    for (size_t k : group) ids.push_back(items[k].id);
    if (!callbacks.store || !callbacks.store(ids)) continue;
    for (size_t k : group) grouped[k] = 1;
    ++counts.groups;
    counts.duplicates += static_cast<int64_t>(group.size()) - 1;
  }
  return counts;
}

// ---- The scan

JobFlag& duplicate_scan_flag() {
  static JobFlag flag;
  return flag;
}

namespace {

constexpr const char* kProgressEvent = "duplicate-scan-progress";
constexpr const char* kCompleteEvent = "duplicate-scan-complete";

// Sends at most one progress event per interval; the latest one held back goes out at the end.
class ProgressThrottle {
 public:
  ProgressThrottle(const AppState& app, std::chrono::milliseconds interval) : app_(app), interval_(interval) {}

  void offer(const DuplicateScanProgress& progress) {
    if (progress.completed <= repeated_) return;
    latest_ = progress.completed;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sent_ >= interval_) {
      emit_quietly(app_, kProgressEvent, progress);
      last_sent_ = now;
      pending_.reset();
    } else {
      pending_ = progress;
    }
  }
  void flush() {
    if (pending_) emit_quietly(app_, kProgressEvent, *pending_);
    pending_.reset();
  }
  // A walk started again repeats the progress of its earlier seeds: that is not sent twice.
  void restart() { repeated_ = latest_; }

 private:
  const AppState& app_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_sent_ = std::chrono::steady_clock::now();
  std::optional<DuplicateScanProgress> pending_;
  int64_t latest_ = 0;
  int64_t repeated_ = -1;
};

std::vector<ScanItem> load_scan_items(db::Connection& conn) {
  db::Statement stmt = conn.prepare(
      "SELECT id, perceptual_hash, file_size, width, height, date_taken FROM media\n"
      "         WHERE perceptual_hash IS NOT NULL AND perceptual_hash != 'FAILED' AND is_deleted = FALSE\n"
      "         ORDER BY id");
  std::vector<ScanItem> items;
  while (stmt.step()) {
    ScanItem item;
    item.id = stmt.get_int(0);
    item.hash = stmt.get_text(1);
    item.file_size = stmt.get_int(2);
    item.width = db::get_opt_int32(stmt, 3);
    item.height = db::get_opt_int32(stmt, 4);
    item.date_taken = stmt.get_opt_text(5);
    items.push_back(std::move(item));
  }
  return items;
}

// The transaction of a batch of groups is gone: SQLite rolled it back after a failure, or the
// commit failed. The groups stored since the last commit are not in the catalogue.
struct BatchLost {};

// Writes the scan's groups with their keepers and members. The groups of up to `batch` time share
// one transaction, each group under a savepoint of its own: a statement that fails undoes only its
// member, or its whole group when the group row fails, exactly as if every group had a
// transaction of its own, while the catalogue commits a few times a second instead of once per
// group. A batch interval of zero commits every group on its own.
class GroupWriter {
 public:
  GroupWriter(db::Connection& conn, std::string match_type, double similarity_score, std::chrono::milliseconds batch)
      : conn_(conn), match_type_(std::move(match_type)), similarity_score_(similarity_score), batch_(batch) {}
  ~GroupWriter() {
    if (open_) rollback();
  }

  void unbatch() { batch_ = std::chrono::milliseconds(0); }
  bool committed() const { return !open_; }

  // Commits the open batch once it is old enough; called between groups too, so that the
  // transaction (and the catalogue's write lock) is never held much longer than the interval.
  // Throws BatchLost.
  void tick() {
    if (open_ && std::chrono::steady_clock::now() - opened_ >= batch_) commit();
  }

  // Stores one group; false when it could not be stored (nothing of it is kept then). Throws
  // BatchLost when earlier groups of the open batch were lost with it.
  bool store(const std::vector<int64_t>& ids) {
    const bool first_of_batch = !open_;
    bool stored = false;
    try {
      if (first_of_batch) {
        conn_.execute_batch("BEGIN TRANSACTION");
        open_ = true;
        opened_ = std::chrono::steady_clock::now();
      }
      conn_.execute_batch("SAVEPOINT duplicate_group");
      stored = write_group(ids);
      conn_.execute_batch(stored ? "RELEASE duplicate_group" : "ROLLBACK TO duplicate_group; RELEASE duplicate_group");
      tick();
    } catch (const db::DbError&) {
      stored = false;
      lose_batch(first_of_batch);
    } catch (const BatchLost&) {
      stored = false;
      lose_batch(first_of_batch);
    }
    return stored;
  }

  // Commits the open batch. Throws BatchLost.
  void commit() {
    if (!open_) return;
    try {
      conn_.execute_batch("COMMIT");
      open_ = false;
    } catch (const db::DbError&) {
      rollback();
      throw BatchLost{};
    }
  }

 private:
  bool in_transaction() const { return sqlite3_get_autocommit(conn_.handle()) == 0; }

  // A failed statement that took the whole transaction with it ends the batch.
  void check_transaction() const {
    if (!in_transaction()) throw BatchLost{};
  }

  // Throws BatchLost unless the batch held nothing before this group.
  void lose_batch(bool first_of_batch) {
    rollback();
    if (!first_of_batch) throw BatchLost{};
  }

  void rollback() {
    open_ = false;
    if (!in_transaction()) return;
    try {
      conn_.execute_batch("ROLLBACK");
    } catch (const db::DbError&) {
    }
  }

  // The group row, its keeper and its members, inside the group's savepoint; false when the
  // group row could not be inserted.
  bool write_group(const std::vector<int64_t>& ids) {
    try {
      conn_.prepare_cached("INSERT INTO duplicate_groups (match_type, similarity_score) VALUES (?1, ?2)")
          .bind_all(match_type_, similarity_score_)
          .execute();
    } catch (const db::DbError&) {
      check_transaction();
      return false;
    }
    const int64_t group_id = conn_.last_insert_rowid();

    int64_t keeper = ids.front();
    try {
      std::string sql = "SELECT id FROM media WHERE id IN (";
      for (size_t i = 0; i < ids.size(); ++i) sql += fmt::format("{}?{}", i ? "," : "", i + 1);
      sql +=
          ")\n"
          "         ORDER BY\n"
          "            (CASE WHEN camera_make IS NOT NULL OR date_taken IS NOT NULL THEN 1 ELSE 0 END) DESC,\n"
          "            is_favorite DESC,\n"
          "            file_size DESC\n"
          "         LIMIT 1";
      db::Statement stmt = conn_.prepare_cached(sql);  // one text per group size
      for (size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
      if (stmt.step()) keeper = stmt.get_int(0);
    } catch (const db::DbError&) {
      check_transaction();  // otherwise the seed keeps the group
    }

    for (int64_t id : ids) {
      try {
        conn_.prepare_cached(
                 "INSERT OR IGNORE INTO duplicate_members (group_id, media_id, is_keeper) VALUES (?1, ?2, ?3)")
            .bind_all(group_id, id, id == keeper)
            .execute();
      } catch (const db::DbError&) {
        check_transaction();  // otherwise the member is left out and the next one follows
      }
    }
    return true;
  }

  db::Connection& conn_;
  const std::string match_type_;
  const double similarity_score_;
  std::chrono::milliseconds batch_;
  bool open_ = false;
  std::chrono::steady_clock::time_point opened_;
};

DuplicateScanSummary scan(uint32_t threshold, const AppState& app, const DuplicateScanOptions& options) {
  DuplicateScanSummary summary;
  std::filesystem::path path;
  try {
    path = db::get_db_path();
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to get database path: {}", e.what());
    return summary;
  }
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_connection(path);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to create database connection: {}", e.what());
    return summary;
  }

  try {
    clear_unresolved_duplicate_groups(*conn);
  } catch (const db::DbError& e) {
    log::warn(log::target::kCommands, "Failed to clear old groups: {}", e.what());
  }

  std::vector<ScanItem> items;
  try {
    items = load_scan_items(*conn);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Failed to get media for duplicate check: {}", e.what());
    return summary;
  }
  const int64_t n = static_cast<int64_t>(items.size());
  if (n < 2) return summary;

  const int64_t total = n * (n - 1) / 2;
  log::info(log::target::kCommands, "Starting duplicate scan: {} items, {} comparisons", n, total);
  emit_quietly(app, kProgressEvent, DuplicateScanProgress{total, 0, 0});

  const std::string match_type = threshold == 0 ? "exact" : "similar";
  const double similarity_score = static_cast<double>(threshold) * -0.015625 + 1.0;
  ProgressThrottle throttle(app, options.progress_interval);
  GroupWriter writer(*conn, match_type, similarity_score, options.write_batch);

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
    callbacks.on_seed = [&](size_t, int64_t completed, int64_t duplicates) {
      writer.tick();
      if (writer.committed()) final_outcomes = outcomes.size();
      throttle.offer(DuplicateScanProgress{total, completed, duplicates});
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
    } catch (const BatchLost&) {
      outcomes.resize(final_outcomes);
      writer.unbatch();
      throttle.restart();
    }
  }
  throttle.flush();

  summary.groups_found = counts.groups;
  summary.duplicates_found = counts.duplicates;
  try {
    summary.potential_space_savings = get_duplicate_stats_query(*conn).potential_space_savings;
  } catch (const db::DbError&) {
    summary.potential_space_savings = 0;
  }
  log::info(log::target::kCommands, "Duplicate scan complete: {} groups, {} duplicates", counts.groups,
            counts.duplicates);
  return summary;
}

}  // namespace

void run_duplicate_scan(uint32_t threshold, const AppState& app, const DuplicateScanOptions& options) {
  DuplicateScanSummary summary;
  try {
    summary = scan(threshold, app, options);
  } catch (const std::exception& e) {
    log::error(log::target::kCommands, "Duplicate scan stopped: {}", e.what());
  } catch (...) {
    log::error(log::target::kCommands, "Duplicate scan stopped by an unexpected failure");
  }
  duplicate_scan_flag().release();
  emit_quietly(app, kCompleteEvent, summary);
}

bool start_duplicate_scan(uint32_t threshold, const AppState& app) {
  return start_job(duplicate_scan_flag(), [threshold, app] { run_duplicate_scan(threshold, app); });
}

}  // namespace velvio::services
