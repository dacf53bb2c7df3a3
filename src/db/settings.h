#pragma once
// The key-value settings (and the shared root read from them) and the map between local ids and the sync server's ids.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record_kind.h"
#include "db/settings_keys.h"
#include "db/sqlite.h"

namespace velvio::db {

std::optional<std::string> get_setting(Connection& conn, const std::string& key);
void set_setting(Connection& conn, const std::string& key, const std::string& value);
// Removes the setting; nothing happens when it is absent.
void delete_setting(Connection& conn, const std::string& key);

// Whether this catalogue has synced with a sync server, or is on its way to: the server and this
// device's identity are set, and its library was pushed or pulled, it holds a feed position, a row
// is paired with a server record, changes wait in its outbox (queued while sync ran, before its first
// push), or sync was reset here (a reset forgets the others, not that the PC synced: its first push
// after it pairs the items again and gives them the server's values but for the changes queued
// meanwhile). Throws DbError.
bool has_synced(Connection& conn);

// The setting `sync_shared_root` with "/" turned into "\" and one trailing "\"; none when the
// setting is absent, empty or unreadable.
std::optional<std::string> read_shared_root(db::Connection& conn);

// The id map pairs rows of each kind with the server's, stored under record_kind_text.
std::optional<int64_t> get_remote_id(Connection& conn, RecordKind kind, int64_t local_id);
// A failed lookup counts as "never synced".
std::optional<int64_t> get_media_remote_id(Connection& conn, int64_t media_id);
// The local row of a server id: its own pair first, else a further server id the row carries
// (see add_remote_id).
std::optional<int64_t> get_local_id(Connection& conn, RecordKind kind, int64_t remote_id);
// Pairs the row with this server id, replacing the row's pair.
void set_remote_id(Connection& conn, RecordKind kind, int64_t local_id, int64_t remote_id);
// Pairs the row with this server id too: a row already paired with another one keeps that pair and
// answers get_local_id for both. The server may hold two tags or albums of one name, made on two
// PCs before either saw the other's; here they are one row.
void add_remote_id(Connection& conn, RecordKind kind, int64_t local_id, int64_t remote_id);
// Takes the server id from the row it belongs to and gives it to `to_local_id` (as add_remote_id).
void move_remote_id(Connection& conn, RecordKind kind, int64_t remote_id, int64_t to_local_id);
// Every server id the row stands for (its own pair and the further ones), in rising order; empty
// when it has none.
std::vector<int64_t> get_remote_ids(Connection& conn, RecordKind kind, int64_t local_id);
// Creates, when missing, the side tables of further server ids and of the links they brought (beside
// the migrations: the user version stays).
void ensure_sync_id_extras(Connection& conn);
// The items a further server id of a tag or album (a twin other than its first) brought to the row
// from the feed, which no other server id of the row holds as far as this PC knows: they belong to
// that twin, and go with it when it moves to another row.
void remember_twin_link(Connection& conn, RecordKind kind, int64_t remote_id, int64_t media_id);
// The item is held by another of `remote_ids` too, or left them all: it is no twin's alone.
void forget_twin_links(Connection& conn, RecordKind kind, int64_t media_id,
                       const std::vector<int64_t>& remote_ids);
std::vector<int64_t> twin_links(Connection& conn, RecordKind kind, int64_t remote_id);
// Server tags and albums a pull found deleted: the feed's create of one, met later by a PC whose
// position is behind the pull's state, is of something gone, not a twin of a row of its name.
void remember_deleted_named(Connection& conn, RecordKind kind, int64_t remote_id);
bool is_deleted_named(Connection& conn, RecordKind kind, int64_t remote_id);
// Tag and album rows that a pull, run with no feed position, paired with several live server ones
// of their name: this PC no longer knows which of them it made, so it merges them itself once sync
// runs. Taking them forgets them.
void remember_pulled_twins(Connection& conn, RecordKind kind, int64_t local_id);
bool has_pulled_twins(Connection& conn);
// Rows stored under a word that names no kind are left out.
std::vector<std::pair<RecordKind, int64_t>> take_pulled_twins(Connection& conn);
int64_t count_sync_ids(Connection& conn);

}  // namespace velvio::db
