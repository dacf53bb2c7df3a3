#pragma once
// A trigram index of the items' names and paths, which lists the few rows a name search may match
// without reading every name of the library. It is not part of the numbered schema: every start adds
// it when missing. The program fills it in bulk (at start and after each scan) up to a mark, the
// highest item id it holds; the rows after the mark are few and read as they are. Triggers add the
// new name and path of a renamed or moved item the index holds, so the index lists at least every
// row that matches; its stale entries (old names, removed rows) only add candidates. The search
// tests each candidate with the plain statement's own LIKE, so its rows are those of the plain
// statement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace velvio::db {

// Adds the index, its mark and its triggers when missing, then fills the index up to the last row.
// A catalogue that cannot take it (read-only, no full-text module) is still opened: the failure is
// logged and the search reads every name as before. Runs on the write connection at start-up.
void ensure_name_search_index(Connection& conn);

// Adds the rows after the mark to the index in one transaction and moves the mark to the last row.
// Does nothing in a catalogue without the index. Failures are the database's own.
void catch_up_name_search_index(Connection& conn);

// A condition on `id_column` that keeps only the rows the index lists for the search text and those
// after its mark, and the listed ids (a JSON list) to bind to its one parameter; none when the search must read every name: a text of
// fewer than three characters (no trigram), one with a backslash (LIKE's escape), one that is not
// UTF-8, many candidates (reading them costs more than reading the names in order), or a catalogue
// without the index or with many rows after its mark.
struct NameSearchCandidates {
  std::string condition;
  std::string ids;
};
std::optional<NameSearchCandidates> name_search_candidates(Connection& conn, std::string_view query,
                                                           std::string_view id_column);

}  // namespace velvio::db
