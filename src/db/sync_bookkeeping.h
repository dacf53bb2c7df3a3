#pragma once
// What the sync server has not received yet, which tag assignments both sides share, and which
// server media records this PC refuses: statements over media, tags and media_tags and their rows
// in sync_id_map, and the small table of refused server ids. An entity without a map row of its
// own type is unsynced; media are found through their paired flag (paired_flag.h), which says the
// same. Each runs on the connection it is given (sync
// passes one of its own) and fails with the catalogue's DbError unchanged; columns are read
// strictly (a value of the wrong storage class fails the whole call).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record_kind.h"
#include "db/media_columns.h"
#include "db/sqlite.h"

namespace velvio::db {

struct UnsyncedTagRow {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
};

// The columns of a media row that the sync server keeps as well: sent by the push, written by the pull.
struct SyncedMediaValues : SyncedMediaColumns {
  std::optional<std::string> edits_json;
};

struct UnsyncedMediaRow : SyncedMediaValues {
  int64_t id = 0;
  std::string file_path;
};

// Every tag without a server id, in ascending id: neither a "tag" map row nor a further server id (a
// poll that merged a server one into it before its own create went leaves it only that), but those
// whose create is queued in the outbox (below `outbox_max_attempts`): the outbox sends it, and
// remembers it while its reply is awaited.
std::vector<UnsyncedTagRow> get_unsynced_tags(Connection& conn, int64_t outbox_max_attempts);
// The first `limit` live media rows with a size above 0 and no "media" map row, in ascending id
// (always from offset 0: mapping a batch takes it out of the next call's result). With
// `after_id`, only rows whose id is above it: a caller that walks the rows once passes the last
// id it has read, so rows the server refused are not read again in the same walk.
std::vector<UnsyncedMediaRow> get_unsynced_media(Connection& conn, int64_t limit, int64_t after_id = 0);
// The number of rows get_unsynced_media would return without a limit.
int64_t count_unsynced_media(Connection& conn);
// (media server id, tag server id) for every assignment whose media item and tag both have a
// server id, trashed items included; in no defined order.
std::vector<std::pair<int64_t, int64_t>> get_synced_media_tag_pairs(Connection& conn);

// Server media records that this PC can never catalogue (a path that would leave the shared root,
// a type the catalogue does not keep), by server id. The count checks count them with the pairs,
// so such a record does not make every start pull the whole library again. The table lies beside
// the numbered schema: created at start when missing (a failure is logged; the count checks then
// count pairs only), emptied with the id map.
// The files this PC deleted from disk (filled by purge_media_rows), made at start when missing:
// those that had not reached the sync server by catalogue path (forgotten when a row is catalogued
// at that path again), the others by server id. A record another PC uploads of such a file, or
// restores from the server's trash, is trashed on the server.
void ensure_removed_files_table(Connection& conn);
bool is_removed_file(Connection& conn, const std::string& file_path);
bool is_removed_media(Connection& conn, int64_t remote_id);
void remember_removed_media(Connection& conn, int64_t remote_id);

// The creates of tags and albums sent to the sync server whose reply has not been stored (lost on
// its way back, or the program ended meanwhile), by outbox row, with the row they create and the
// name sent. The server may have made the tag or album: the create is not sent again until a poll
// has read the feed to its end, which pairs it if it was made. Made at start when missing, emptied
// with the id map.
void ensure_sent_creates_table(Connection& conn);
void remember_sent_create(Connection& conn, int64_t outbox_id, RecordKind kind, int64_t local_id,
                          const std::string& name);
bool is_sent_create(Connection& conn, int64_t outbox_id);
// A sent create of that kind and name, which is forgotten: its outbox row and the local row it
// was sent for; none when there is none.
struct SentCreateRow {
  int64_t outbox_id = 0;
  int64_t local_id = 0;
};
std::optional<SentCreateRow> take_sent_create(Connection& conn, RecordKind kind,
                                              const std::string& name);
void forget_sent_create(Connection& conn, int64_t outbox_id);
void forget_sent_creates(Connection& conn);
// The name of the tag or album (`kind` tag or album) of that id; none when it is gone.
std::optional<std::string> named_row_name(Connection& conn, RecordKind kind, int64_t local_id);
// The tag's colour or the album's description; none when it has none or is gone.
std::optional<std::string> named_row_extra(Connection& conn, RecordKind kind, int64_t local_id);

// The items in this PC's trash, or starred, whose trash or star the sync server already had when sync
// was reset here: they were paired, and no trash or star of them was waiting to be sent (it came from
// the server, or went to it). The PC joining again takes the server's value for them, as for their
// other fields; a change of that flag the user makes meanwhile makes it the user's again. Made at
// start when missing; note_flags_from_server fills them afresh from the id map (the reset runs it
// first).
enum class ServerFlag { trash, star };
void ensure_server_flag_tables(Connection& conn);
void note_flags_from_server(Connection& conn);
bool is_flag_from_server(Connection& conn, ServerFlag flag, int64_t media_id);

void ensure_refused_media_table(Connection& conn);
bool remember_refused_media(Connection& conn, int64_t remote_id);
// The server media records this PC knows: its media pairs (deleted media included) and the refused
// records that have no pair.
int64_t count_known_remote_media(Connection& conn);

}  // namespace velvio::db
