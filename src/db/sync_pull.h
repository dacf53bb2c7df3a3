#pragma once
// The statements that write what the sync server sends into the catalogue: media rows made from
// server records, tags and albums found or made by name, and the links between them. Used by the
// initial pull and by the application of the change feed. Each runs on the connection it is
// given, inside whatever transaction that connection holds, and fails with the catalogue's DbError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_kind.h"
#include "db/sqlite.h"
#include "db/sync_bookkeeping.h"

namespace velvio::db {

// Inserts the row (metadata read, hash computed when a hash is given, no thumbnail yet) unless it
// would break a constraint (the path is catalogued already, or the media type is neither "photo"
// nor "video"). The file name is the server's when it is one path component, else the path's last
// one. The new row's id, or none when nothing was inserted.
std::optional<int64_t> insert_synced_media(Connection& conn, int64_t source_id, const std::string& file_path,
                                           const SyncedMediaValues& values);

// The id of the media row with exactly this path, or none.
std::optional<int64_t> find_media_by_path(Connection& conn, const std::string& path);

// Tags and albums of the server are matched with local ones by name, each table with its own
// comparison, the one its unique index keeps: tags without regard to ASCII letter case (the
// column's NOCASE collation), albums exactly. The pull, the push and the change feed all match
// through these two look-ups.
//
// Inserts the tag unless one of that name exists; the new id, or none when nothing was inserted.
std::optional<int64_t> insert_tag_if_new(Connection& conn, const std::string& name,
                                         const std::optional<std::string>& color);
// The id of the tag of that name, or none.
std::optional<int64_t> find_tag_by_name(Connection& conn, const std::string& name);

// Inserts the album unless one of that name exists; the new id, or none.
std::optional<int64_t> insert_album_if_new(Connection& conn, const std::string& name,
                                           const std::optional<std::string>& description);
// The id of the album of that name, or none.
std::optional<int64_t> find_album_by_name(Connection& conn, const std::string& name);

// Whether the tag, album or media row of that id is still in the catalogue.
bool synced_row_exists(Connection& conn, RecordKind kind, int64_t id);
// Gives the tag or album `name` when `remote_id` is the smallest server id it is paired with: a row
// that stands for several server entities of one name (letter case apart) is named after the
// first of them on every PC.
void name_after_first_server_id(Connection& conn, RecordKind kind, int64_t local_id,
                                int64_t remote_id, const std::string& name);
// Makes the tag or album `from` part of `into`: its links move over (links `into` has already
// stay as they are), the row goes, and its server ids, a create of it awaiting its reply
// (sync_sent_creates) and what is queued of it by its local id become those of `into`.
void merge_synced_into(Connection& conn, RecordKind kind, int64_t from, int64_t into);
// Makes the tag or album's smallest server id its own pair (the one its changes and links are sent
// to) when another one was; that one stays a further id of the row. The former own pair, or none
// when the row was paired with its smallest already.
std::optional<int64_t> pair_with_first_server_id(Connection& conn, RecordKind kind, int64_t local_id);
// The server id is no longer the row's (the server's record was merged into another, or deleted);
// a row paired with it is paired with its smallest further id, when it has one.
void forget_remote_id(Connection& conn, RecordKind kind, int64_t remote_id);
// The server ids of the items linked to the tag or album (items not on the server left out).
std::vector<int64_t> linked_media_server_ids(Connection& conn, RecordKind kind, int64_t local_id);
// Queued updates and links of the server tag or album `from` are sent to `to` instead.
void readdress_queued_changes(Connection& conn, RecordKind kind, int64_t from, int64_t to);
// Drops the queued removals of the link between the server tag or album `named_id` and the server
// media item `media_id`.
void drop_queued_link_removals(Connection& conn, RecordKind kind, int64_t named_id, int64_t media_id);
void rename_album(Connection& conn, int64_t album_id, const std::string& name);
void set_album_description(Connection& conn, int64_t album_id, const std::optional<std::string>& description);

// Links that already exist are left as they are.
// Each answers 1 when the link is new, 0 when it was there.
int64_t link_media_tag(Connection& conn, int64_t media_id, int64_t tag_id);
int64_t link_album_media(Connection& conn, int64_t album_id, int64_t media_id, int32_t sort_order);

}  // namespace velvio::db
