// The trigram index of names and paths; see name_search.h.
#include "db/name_search.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/system.h"
#include "utils/utf8.h"

namespace velvio::db {
namespace {

// Above this many candidates (rows after the mark included) reading them one by one costs more than
// reading the names in order, and the search does that instead.
constexpr int64_t kMaxCandidates = 5'000;

// detail = 'none': the index keeps which rows hold a trigram, not where, which makes it a fraction of
// the size and of the cost to fill; the search tests the rows itself. content = '' and columnsize = 0:
// it keeps no copy of the names and no table of its rows, so a renamed item's new entries go in under
// its id beside the old ones. A fill keeps up to 64 MiB of entries in memory and writes them as one
// segment, and segments are merged only when sixteen of a size have gathered (SQLite's default), not
// when four have: a scan's catch-up then costs a third of what it does with the defaults, and a search
// reads a few more segments. The triggers fire for rows the index holds, which change seldom; rows
// after the mark (a scan's new rows) cost no more than the test of their id.
constexpr const char* kCreate = R"SQL(
DROP TABLE IF EXISTS media_name_grams;
DROP TABLE IF EXISTS media_name_grams_mark;
DROP TRIGGER IF EXISTS media_name_grams_on_insert;
DROP TRIGGER IF EXISTS media_name_grams_on_rename;
CREATE VIRTUAL TABLE media_name_grams USING fts5(file_name, file_path, content = '', columnsize = 0,
    detail = 'none', tokenize = 'trigram');
INSERT INTO media_name_grams (media_name_grams, rank) VALUES ('hashsize', 67108864);
INSERT INTO media_name_grams (media_name_grams, rank) VALUES ('automerge', 0);
CREATE TABLE media_name_grams_mark (indexed_through INTEGER NOT NULL);
INSERT INTO media_name_grams_mark VALUES (0);
CREATE TRIGGER media_name_grams_on_insert AFTER INSERT ON media
WHEN NEW.id <= (SELECT indexed_through FROM media_name_grams_mark)
BEGIN
    INSERT INTO media_name_grams (rowid, file_name, file_path) VALUES (NEW.id, NEW.file_name, NEW.file_path);
END;
CREATE TRIGGER media_name_grams_on_rename AFTER UPDATE OF id, file_name, file_path ON media
WHEN NEW.id <= (SELECT indexed_through FROM media_name_grams_mark) AND (OLD.id IS NOT NEW.id
    OR OLD.file_name IS NOT NEW.file_name OR OLD.file_path IS NOT NEW.file_path)
BEGIN
    INSERT INTO media_name_grams (rowid, file_name, file_path) VALUES (NEW.id, NEW.file_name, NEW.file_path);
END;
)SQL";

constexpr std::string_view kNameSearchParts[] = {
    "media_name_grams",
    "media_name_grams_mark",
    "media_name_grams_on_insert",
    "media_name_grams_on_rename"};

bool has_name_search_index(Connection& conn) { return schema_has_all(conn, kNameSearchParts); }

// The characters of a UTF-8 text, each as its bytes.
std::vector<std::string_view> utf8_characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The index query that lists the rows holding trigrams that cover the text: every third one and the
// last, each a quoted string. Those with more of them are few among the rows holding these, and the
// search tests every row anyway; each trigram more is one list of rows more to read.
std::string trigram_query(const std::vector<std::string_view>& characters) {
  std::string match;
  for (size_t i = 0; i + 3 <= characters.size(); i = std::min(i + 3, std::max(i + 1, characters.size() - 3))) {
    if (!match.empty()) match += ' ';
    match += '"';
    for (size_t k = i; k < i + 3; ++k) {
      for (char ch : characters[k]) match += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    }
    match += '"';
  }
  return match;
}

}  // namespace

void ensure_name_search_index(Connection& conn) {
  try {
    if (!has_name_search_index(conn)) {
      Transaction tx(conn);
      conn.execute_batch(kCreate);
      tx.commit();
    }
    const auto start = platform::os().steady_now();
    const int64_t before = conn.query_int("SELECT indexed_through FROM media_name_grams_mark").value_or(0);
    catch_up_name_search_index(conn);
    // Only the first start of a large catalogue takes long enough to tell.
    if (before == 0 && conn.query_int("SELECT indexed_through FROM media_name_grams_mark").value_or(0) > 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::os().steady_now() - start);
      log::info(log::target::kDb, "Built the name search index in {} ms", ms.count());
    }
  } catch (const DbError& e) {
    log::warn(log::target::kDb, "Could not build the name search index, the name search stays slow: {}", e.what());
  }
}

void catch_up_name_search_index(Connection& conn) {
  if (!has_name_search_index(conn)) return;
  constexpr const char* kLastId = "(SELECT COALESCE(MAX(id), 0) FROM media)";
  if (conn.query_int(fmt::format("SELECT {} > indexed_through FROM media_name_grams_mark", kLastId)) != 1) return;
  Transaction tx(conn);
  conn.execute_batch(fmt::format(
      "INSERT INTO media_name_grams (rowid, file_name, file_path) SELECT id, file_name, file_path FROM media "
      "WHERE id > (SELECT indexed_through FROM media_name_grams_mark) ORDER BY id; "
      "UPDATE media_name_grams_mark SET indexed_through = {0} WHERE indexed_through < {0}",
      kLastId));
  tx.commit();
}

std::optional<NameSearchCandidates> name_search_candidates(Connection& conn, std::string_view query,
                                                           std::string_view id_column) {
  if (query.find('\\') != std::string_view::npos || query.find('\0') != std::string_view::npos ||
      utils::lossy_utf8(query) != query) {
    return std::nullopt;
  }
  const auto characters = utf8_characters(query);
  if (characters.size() < 3 || !has_name_search_index(conn)) return std::nullopt;
  const int64_t mark = conn.query_int("SELECT indexed_through FROM media_name_grams_mark").value_or(0);
  const int64_t after_mark =
      std::max<int64_t>(0, conn.query_int("SELECT COALESCE(MAX(id), 0) FROM media").value_or(0) - mark);
  if (after_mark > kMaxCandidates) return std::nullopt;
  Statement listed =
      conn.prepare_cached("SELECT rowid FROM media_name_grams WHERE media_name_grams MATCH ?1 LIMIT ?2");
  listed.bind(1, trigram_query(characters)).bind(2, kMaxCandidates - after_mark + 1);
  std::vector<int64_t> ids;
  while (listed.step()) ids.push_back(listed.get_int(0));
  if (std::ssize(ids) + after_mark > kMaxCandidates) return std::nullopt;
  return NameSearchCandidates{fmt::format("{} IN (SELECT value FROM json_each(?) UNION ALL "
                                          "SELECT id FROM media WHERE id > {})",
                                          id_column, mark),
                              json_id_list(ids)};
}

}  // namespace velvio::db
