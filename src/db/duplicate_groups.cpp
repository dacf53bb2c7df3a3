// The duplicate groups' statements and the scan's group writer: see duplicate_groups.h.
#include "db/duplicate_groups.h"

#include "db/queries.h"
#include "platform/system.h"

namespace velvio::db {

void to_json(Json& j, const DuplicateStats& s) {
  j = Json{{"total_groups", s.total_groups}, {"unresolved_groups", s.unresolved_groups},
           {"total_duplicates", s.total_duplicates}, {"potential_space_savings", s.potential_space_savings}};
}
// An absent date_taken is written as null, so the key stays in the object.
void to_json(Json& j, const DuplicateMember& m) {
  j = Json{{"group_id", m.group_id},   {"media_id", m.media_id},   {"is_keeper", m.is_keeper},
           {"file_path", m.file_path}, {"file_name", m.file_name}, {"file_size", m.file_size},
           {"date_taken", opt_json(m.date_taken)}, {"is_favorite", m.is_favorite}, {"has_exif", m.has_exif}};
}
void to_json(Json& j, const DuplicateGroup& g) {
  j = Json{{"id", g.id},
           {"match_type", g.match_type},
           {"similarity_score", opt_json(g.similarity_score)},
           {"is_resolved", g.is_resolved},
           {"created_at", g.created_at},
           {"members", g.members}};
}

// Members go first: their subquery finds them through the group rows, which must still be there.
// Resolved groups and their members stay.
void clear_unresolved_duplicate_groups(Connection& conn) {
  conn.prepare(
          "DELETE FROM duplicate_members WHERE group_id IN (SELECT id FROM duplicate_groups WHERE is_resolved = FALSE)")
      .execute();
  conn.prepare("DELETE FROM duplicate_groups WHERE is_resolved = FALSE").execute();
}

// Lists unresolved groups that still have two live members. A group of three with two in the trash
// counts 1 and is left out, though its row stays. The members vector is left empty here;
// get_duplicate_groups fills it.
std::vector<DuplicateGroup> list_duplicate_groups(Connection& conn) {
  Statement stmt = conn.prepare(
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

// The keeper comes first, then the largest files. has_exif is derived: a camera make or a date
// taken is enough.
std::vector<DuplicateMember> list_duplicate_members(Connection& conn, int64_t group_id) {
  Statement stmt = conn.prepare_cached(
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

// One statement lists the groups and one more runs per group, so 40 groups take 41 reads.
std::vector<DuplicateGroup> get_duplicate_groups(Connection& conn) {
  std::vector<DuplicateGroup> groups = list_duplicate_groups(conn);
  for (DuplicateGroup& g : groups) g.members = list_duplicate_members(conn, g.id);
  return groups;
}

// Clearing the whole group first keeps it to one keeper. media_id must be a member: otherwise the
// second update matches nothing and the group is left without a keeper.
void set_duplicate_keeper(Connection& conn, int64_t group_id, int64_t media_id) {
  conn.prepare_cached("UPDATE duplicate_members SET is_keeper = FALSE WHERE group_id = ?1").bind(1, group_id).execute();
  conn.prepare_cached("UPDATE duplicate_members SET is_keeper = TRUE WHERE group_id = ?1 AND media_id = ?2")
      .bind_all(group_id, media_id)
      .execute();
}

// The rows stay, but the group leaves the list and the unresolved counts, and
// clear_unresolved_duplicate_groups passes over it.
void mark_duplicate_group_resolved(Connection& conn, int64_t group_id) {
  conn.prepare_cached("UPDATE duplicate_groups SET is_resolved = TRUE, resolved_at = CURRENT_TIMESTAMP WHERE id = ?1")
      .bind(1, group_id)
      .execute();
}

// Duplicates are live non-keepers of unresolved groups: live files of 5, 4 and 3 MB with the first
// as keeper give 2 duplicates and 7 MB of savings. unresolved_groups also counts groups that
// list_duplicate_groups leaves out for having fewer than two live members.
DuplicateStats get_duplicate_stats(Connection& conn) {
  auto count = [&](const char* sql) { return conn.query_int(sql).value_or(0); };
  DuplicateStats s;
  s.total_groups = count("SELECT COUNT(*) FROM duplicate_groups");
  s.unresolved_groups = count("SELECT COUNT(*) FROM duplicate_groups WHERE is_resolved = FALSE");
  s.total_duplicates = count(
      "SELECT COUNT(*) FROM duplicate_members dm\n"
      "         INNER JOIN duplicate_groups dg ON dm.group_id = dg.id\n"
      "         INNER JOIN media m ON dm.media_id = m.id\n"
      "         WHERE dg.is_resolved = FALSE AND dm.is_keeper = FALSE AND m.is_deleted = FALSE");
  // SUM over no rows is NULL, which COALESCE turns into 0.
  s.potential_space_savings = count(
      "SELECT COALESCE(SUM(m.file_size), 0) FROM duplicate_members dm\n"
      "         INNER JOIN duplicate_groups dg ON dm.group_id = dg.id\n"
      "         INNER JOIN media m ON dm.media_id = m.id\n"
      "         WHERE dg.is_resolved = FALSE AND dm.is_keeper = FALSE AND m.is_deleted = FALSE");
  return s;
}

// ---- DuplicateGroupWriter

DuplicateGroupWriter::~DuplicateGroupWriter() {
  // Groups not yet committed are dropped here, so the last batch needs an explicit commit().
  if (open_) rollback();
}

void DuplicateGroupWriter::tick() {
  if (open_ && platform::os().steady_now() - opened_ >= batch_) commit();
}

// True means the group is in the batch or already committed, false that only this group was lost;
// DuplicateBatchLost means earlier groups went with it. ids must not be empty. The connection must
// not be in a transaction of someone else's: BEGIN would fail and the cleanup would roll that one
// back.
bool DuplicateGroupWriter::store(const std::vector<int64_t>& ids) {
  // Taken before BEGIN sets open_, because the handlers need to know whether earlier groups were
  // at stake.
  const bool first_of_batch = !open_;
  bool stored = false;
  try {
    if (first_of_batch) {
      conn_.execute_batch("BEGIN TRANSACTION");
      open_ = true;
      opened_ = platform::os().steady_now();
    }
    conn_.execute_batch("SAVEPOINT duplicate_group");
    stored = write_group(ids);
    // ROLLBACK TO undoes the group but leaves the savepoint on the stack, so RELEASE must follow.
    // Earlier groups of the batch are untouched.
    conn_.execute_batch(stored ? "RELEASE duplicate_group" : "ROLLBACK TO duplicate_group; RELEASE duplicate_group");
    // Inside the try, so that a failed commit is also judged by whether the batch held earlier
    // groups.
    tick();
  } catch (const DbError& e) {
    failure_ = e.what();
    stored = false;
    lose_batch(first_of_batch);
  } catch (const DuplicateBatchLost&) {
    stored = false;
    lose_batch(first_of_batch);
  }
  return stored;
}

// A COMMIT that fails as busy leaves the transaction open, hence the rollback before the batch is
// reported lost.
void DuplicateGroupWriter::commit() {
  if (!open_) return;
  try {
    conn_.execute_batch("COMMIT");
    open_ = false;
  } catch (const DbError& e) {
    failure_ = e.what();
    rollback();
    throw DuplicateBatchLost{};
  }
}

// Asks SQLite rather than open_, since errors such as a full disk can roll back the transaction by
// themselves.
bool DuplicateGroupWriter::in_transaction() const { return sqlite3_get_autocommit(conn_.handle()) == 0; }

// A failed statement that took the whole transaction with it ends the batch.
void DuplicateGroupWriter::check_transaction() const {
  if (!in_transaction()) throw DuplicateBatchLost{};
}

// Throws DuplicateBatchLost unless the batch held nothing before this group.
void DuplicateGroupWriter::lose_batch(bool first_of_batch) {
  rollback();
  // If the sixth group breaks the batch, five that store() reported as stored are gone, and false
  // would hide that.
  if (!first_of_batch) throw DuplicateBatchLost{};
}

void DuplicateGroupWriter::rollback() {
  open_ = false;
  // ROLLBACK outside a transaction is itself an error.
  if (!in_transaction()) return;
  try {
    conn_.execute_batch("ROLLBACK");
  } catch (const DbError&) {
    let_go("the batch is given up either way; a failed rollback has no one else to tell");
  }
}

// The group row, its keeper and its members, inside the group's savepoint; false when the group
// row could not be inserted.
bool DuplicateGroupWriter::write_group(const std::vector<int64_t>& ids) {
  try {
    conn_.prepare_cached("INSERT INTO duplicate_groups (match_type, similarity_score) VALUES (?1, ?2)")
        .bind_all(match_type_, similarity_score_)
        .execute();
  } catch (const DbError& e) {
    failure_ = e.what();
    check_transaction();
    return false;
  }
  // Read before the member inserts, which may move the last rowid.
  const int64_t group_id = conn_.last_insert_rowid();

  // The first id stays keeper when the query below fails or finds no row.
  int64_t keeper = ids.front();
  try {
    // Metadata outranks favourite, and favourite outranks size: a 2 MB file with a date taken
    // beats an 8 MB favourite with neither date nor camera make.
    const std::string sql = "SELECT id FROM media WHERE id IN (" + numbered_placeholders(ids.size()) +
                            ")\n"
        "         ORDER BY\n"
        "            (CASE WHEN camera_make IS NOT NULL OR date_taken IS NOT NULL THEN 1 ELSE 0 END) DESC,\n"
        "            is_favorite DESC,\n"
        "            file_size DESC\n"
        "         LIMIT 1";
    Statement stmt = conn_.prepare_cached(sql);  // one text per group size
    bind_ids(stmt, ids);
    if (stmt.step()) keeper = stmt.get_int(0);
  } catch (const DbError&) {
    check_transaction();  // otherwise the seed keeps the group
  }

  for (int64_t id : ids) {
    try {
      conn_.prepare_cached("INSERT OR IGNORE INTO duplicate_members (group_id, media_id, is_keeper) VALUES (?1, ?2, ?3)")
          .bind_all(group_id, id, id == keeper)
          .execute();
    } catch (const DbError&) {
      check_transaction();  // otherwise the member is left out and the next one follows
    }
  }
  // True even if members were left out; a group with fewer than two live ones is then not listed.
  return true;
}

}  // namespace velvio::db
