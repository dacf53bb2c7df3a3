#pragma once
// Tags and their links to media items: the `tags` table (names unique without regard to ASCII letter
// case, through the column's NOCASE collation) and `media_tags` (one row per item and tag).
//
// Every function runs on a connection the caller holds (the write connection for changes) and
// throws DbError; none takes a lock or uses a transaction of its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/media_queries.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace velvio::db {

// The new tag's id. The name is stored exactly as given (not trimmed; empty is accepted); a name
// that another tag has in any letter case fails with the unique constraint.
int64_t insert_tag(Connection& conn, const std::string& name, const std::optional<std::string>& color);
void rename_tag(Connection& conn, int64_t tag_id, const std::string& name);
void recolor_tag(Connection& conn, int64_t tag_id, const std::optional<std::string>& color);  // none: no colour
// Removes the tag's links, then the tag: two statements, so a failure of the second leaves the
// links removed. An id without a row is no error.
void delete_tag(Connection& conn, int64_t tag_id);

// Tags in name order (letter case ignored), each with the number of live items its page shows (as
// count_tag_media: items in the trash and empty files left out).
std::vector<Tag> get_tags(Connection& conn);
std::optional<Tag> get_tag(Connection& conn, int64_t tag_id);
// Tags whose name contains `query` (search_pattern: "%" and "_" match themselves, letter case
// ignored), in name order, at most `limit` of them; a negative limit means no limit.
std::vector<Tag> search_tags(Connection& conn, std::string_view query, int64_t limit);

// One link each; the rows changed (0 for a link that already exists, or that does not). A link to a
// missing item or tag fails the foreign-key check.
int64_t add_media_tag(Connection& conn, int64_t media_id, int64_t tag_id);
int64_t remove_media_tag(Connection& conn, int64_t media_id, int64_t tag_id);

// Links every item to every tag with one statement whose pairs are written into its text, in the
// order given (for each item, each tag), with no parameters; the links inserted. Nothing runs when
// either list is empty. A missing item or tag fails the whole statement.
int64_t add_media_tags(Connection& conn, std::span<const int64_t> media_ids, std::span<const int64_t> tag_ids);

// The tags of one item, in name order, each with item_count 0.
std::vector<Tag> get_media_tags(Connection& conn, int64_t media_id);

// The live items (not in the trash, not empty) that carry the tag, newest date taken first (items
// without one last), the higher id first among equal dates.
std::vector<MediaItem> get_tag_media(Connection& conn, int64_t tag_id, int64_t offset, int64_t limit);
int64_t count_tag_media(Connection& conn, int64_t tag_id);

}  // namespace velvio::db
