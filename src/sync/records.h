#pragma once
// The records in which the sync server's replies are read: media, tags, albums, their links and
// change-feed entries, inside the full-state page, the counts and the change poll. They are only
// read, never sent back. Numbers and flags are read leniently (a server may send them as texts);
// an unknown key is skipped, a key given twice or a required key missing fails the whole reply,
// and no part of a failed reply survives. Stateless: any thread may read replies at any time.
#include <cstdint>
#include <deque>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/media_columns.h"

namespace velvio::sync {

struct RemoteMedia : db::SyncedMediaColumns {
  int64_t id = 0;
  std::string relative_path;  // '/'-separated, under the shared root
  std::optional<std::string> deleted_at;
  std::optional<int64_t> owner_device_id;
  std::optional<Json> edits_json;
  std::string created_at;
  std::string updated_at;
};

struct RemoteTag {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
  bool is_deleted = false;
  std::string created_at;
  std::string updated_at;
};

struct RemoteAlbum {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  bool is_deleted = false;
  std::string created_at;
  std::string updated_at;
};

struct RemoteMediaTag {
  int64_t media_id = 0;
  int64_t tag_id = 0;
};

struct RemoteAlbumMedia {
  int64_t album_id = 0;
  int64_t media_id = 0;
  int32_t sort_order = 0;
};

struct SyncChange {
  int64_t id = 0;
  std::optional<int64_t> device_id;
  std::string entity_type;
  int64_t entity_id = 0;
  std::string action;
  std::optional<Json> changed_fields;
  std::string created_at;
};

struct SyncCounts {
  int64_t total_media = 0;
  int64_t total_tags = 0;
  int64_t total_albums = 0;
  int64_t latest_change_id = 0;
};

struct FullStateResponse {
  // A deque: a long page grows record by record without moving those it holds (a vector would
  // hold two copies of them for a moment at each growth).
  std::deque<RemoteMedia> media;
  int64_t total_media = 0;
  int64_t page = 0;
  int64_t per_page = 0;
  bool has_more = false;
  std::optional<std::vector<RemoteTag>> tags;
  std::optional<std::vector<RemoteAlbum>> albums;
  std::optional<std::vector<RemoteMediaTag>> media_tags;
  std::optional<std::vector<RemoteAlbumMedia>> album_media;
  std::optional<int64_t> latest_change_id;
  std::optional<std::string> shared_root;
};

struct SyncPollResult {
  std::vector<SyncChange> changes;
  bool has_more = false;
};

// Why a reply could not be read: the reader's message ("missing field `width`"), followed, below
// the top level, by where in the reply it stopped (" at /media/3", a JSON pointer).
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply nested deeper than the JSON reader allows (kMaxJsonNesting, core/record_reader.h) fails to
// read with "JSON nested deeper than 128 levels". Real replies nest a few levels (an edit record
// inside a media record inside a page).

// Each reads the whole body text of one reply; white space may surround the value, nothing else.
// The records of a reply's lists are read one by one as the parser reaches their end, so a page
// costs its records and not a parsed copy of its text besides; the stream forms read a body as it
// arrives.
FullStateResponse read_full_state(std::string_view text);
FullStateResponse read_full_state(std::istream& body);
SyncCounts read_sync_counts(std::string_view text);
SyncPollResult read_poll_result(std::string_view text);
SyncPollResult read_poll_result(std::istream& body);

// Any JSON value (the reply of a batch upload or of a create); fails with RecordError on nesting, as
// the readers above do, and on a syntax error with the JSON parser's text.
Json read_any_reply(std::string_view text);

// A JSON integer written without fraction or exponent, within the signed 64-bit range.
bool is_json_i64(const Json& v);

// The integer member `key` of a JSON object (a JSON integer within 64 signed bits), or none.
std::optional<int64_t> id_member(const Json& object, const char* key);

// The lenient value readers, one JSON value each; a failure throws ArgReason (core/args.h) with the reader's
// own message ("invalid digit found in string", "expected number or string, got Null").
bool lenient_bool(const Json& v);
int64_t lenient_i64(const Json& v);
int32_t lenient_i32(const Json& v);
std::optional<int64_t> lenient_opt_i64(const Json& v);
std::optional<int32_t> lenient_opt_i32(const Json& v);
std::optional<double> lenient_opt_float(const Json& v);
// A JSON value, or a text that holds one (a text nested deeper than kMaxJsonNesting stays a text);
// never fails.
std::optional<Json> json_or_text(const Json& v);

}  // namespace velvio::sync
