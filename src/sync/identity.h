#pragma once
// Sync identity: which local row stands for which server record. It owns the map between local
// and server ids (a tag or album may stand for several server ids: twins of one name made on two
// PCs), the creates whose reply was lost, and the merges of twins. The poll, the pushes, the pulls
// and the outbox ask it instead of reading the map themselves. Runs on the caller's connection and
// thread; catalogue failures throw db::DbError unless a function says otherwise.
#include <cstdint>
#include <optional>
#include <vector>

#include "db/sqlite.h"
#include "sync/record_kind.h"

namespace velvio::sync {

// The local row paired with a server id (its own pair, or a further server id of the row); none
// when this PC has not paired it.
std::optional<int64_t> local_id_of(db::Connection& conn, RecordKind kind, int64_t server_id);
// The same, with a failed lookup counted as unpaired.
std::optional<int64_t> local_id_or_none(db::Connection& conn, RecordKind kind, int64_t server_id);
// The row's own server id (the one it was paired with first here); none when unpaired.
std::optional<int64_t> server_id_of(db::Connection& conn, RecordKind kind, int64_t local_id);
// Every server id the row stands for, in rising order; empty when it has none.
std::vector<int64_t> server_ids_of(db::Connection& conn, RecordKind kind, int64_t local_id);
// The smallest of them: the one every PC names a tag or album after, and the one links go to.
std::optional<int64_t> first_server_id(db::Connection& conn, RecordKind kind, int64_t local_id);

// Pairs the row with the server id, replacing the row's pair.
void pair(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
// Pairs the row with the server id too (a tag or album met under a name it has): a row paired
// with another one keeps that pair as well.
void pair_also(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
// pair and pair_also, where a failed write leaves the row unpaired for a later push or pull to pair.
void pair_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
void pair_also_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
// Takes the server id from the row it belongs to and gives it to `to_local_id` (as pair_also).
void move_pair(db::Connection& conn, RecordKind kind, int64_t server_id, int64_t to_local_id);
// The row no longer stands for the server id.
void forget_pair(db::Connection& conn, RecordKind kind, int64_t server_id);

}  // namespace velvio::sync
