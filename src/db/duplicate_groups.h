#pragma once
// The duplicate_groups and duplicate_members tables: the groups a duplicate scan stores, their
// members and keepers, their resolution and the statistics over them. Each function runs on the
// connection given (the caller holds its lock, or owns it) and fails with DbError.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

namespace velvio::db {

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
void to_json(Json& j, const DuplicateStats& s);
void to_json(Json& j, const DuplicateMember& m);
void to_json(Json& j, const DuplicateGroup& g);

// Deletes the unresolved groups and their members (members first; no transaction).
void clear_unresolved_duplicate_groups(Connection& conn);
// The unresolved groups that still have two members outside the trash, newest first, without members.
std::vector<DuplicateGroup> list_duplicate_groups(Connection& conn);
// A group's members outside the trash, the keeper first, then larger files first.
std::vector<DuplicateMember> list_duplicate_members(Connection& conn, int64_t group_id);
// The unresolved groups, each with its members.
std::vector<DuplicateGroup> get_duplicate_groups(Connection& conn);
// Makes the item the group's only keeper (an item outside the group leaves it without one).
void set_duplicate_keeper(Connection& conn, int64_t group_id, int64_t media_id);
void mark_duplicate_group_resolved(Connection& conn, int64_t group_id);
DuplicateStats get_duplicate_stats(Connection& conn);

// Thrown by DuplicateGroupWriter when the transaction of a batch of groups is gone: SQLite rolled
// it back after a failure, or the commit failed. The groups stored since the last commit are not
// in the catalogue.
struct DuplicateBatchLost {};

// Writes a scan's groups with their keepers and members, on a connection owned by the one thread
// that uses the writer. The groups of up to `batch` time share one transaction, each group under
// a savepoint of its own: a statement that fails undoes only its member, or its whole group when
// the group row fails, exactly as if every group had a transaction of its own, while the catalogue
// commits a few times a second instead of once per group. A batch interval of zero commits every
// group on its own. A batch still open when the writer goes is rolled back.
class DuplicateGroupWriter {
 public:
  DuplicateGroupWriter(Connection& conn, std::string match_type, double similarity_score,
                       std::chrono::milliseconds batch)
      : conn_(conn), match_type_(std::move(match_type)), similarity_score_(similarity_score), batch_(batch) {}
  ~DuplicateGroupWriter();
  DuplicateGroupWriter(const DuplicateGroupWriter&) = delete;
  DuplicateGroupWriter& operator=(const DuplicateGroupWriter&) = delete;

  // From now on every group is committed on its own.
  void unbatch() { batch_ = std::chrono::milliseconds(0); }
  bool committed() const { return !open_; }
  // The catalogue's text of the last write that failed (empty while none did).
  const std::string& failure() const { return failure_; }

  // Commits the open batch once it is old enough; called between groups too, so that the
  // transaction (and the catalogue's write lock) is never held much longer than the interval.
  // Throws DuplicateBatchLost.
  void tick();

  // Stores one group: the seed's id first, then the others. The keeper is the member with EXIF
  // data, then a favourite, then the largest file, else the seed. False when the group could not
  // be stored (nothing of it is kept then). Throws DuplicateBatchLost when earlier groups of the
  // open batch were lost with it.
  bool store(const std::vector<int64_t>& ids);

  // Commits the open batch. Throws DuplicateBatchLost.
  void commit();

 private:
  bool in_transaction() const;
  void check_transaction() const;
  void lose_batch(bool first_of_batch);
  void rollback();
  bool write_group(const std::vector<int64_t>& ids);

  Connection& conn_;
  const std::string match_type_;
  const double similarity_score_;
  std::chrono::milliseconds batch_;
  bool open_ = false;
  std::chrono::steady_clock::time_point opened_;
  std::string failure_;
};

}  // namespace velvio::db
