#pragma once
// What the changes still queued in this PC's outbox will write on the server, as keys. A queued
// change reaches the server after everything the poll sees now, so its value is the one every PC
// ends with: the poll passes over the incoming changes of the same fields, and a row paired with a
// record another PC uploaded keeps those fields when it takes the record's other values. Read on
// the sync task's own connection.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/sqlite.h"

namespace velvio::sync {

// "type:id:field" for one field of a tag, album or media item, "type:id:*" for the whole tag or
// album (its delete), "media_tag:media:tag" and "album_media:album:media" for a link; ids are the
// server's. A media item queued before its upload and still unpaired is keyed by its local id:
// "media_local:id:field", and its links "media_tag_local:id:tag" and "album_media_local:id:album";
// so are a tag or album whose create waits ("tag_local:id:field", "album_local:id:*"), and its links
// with a paired item ("tag_local_link:id:media", "album_local_link:id:media").
using WrittenKeys = std::set<std::string>;

std::string written_key(std::string_view type, int64_t id, std::string_view what);
void add_field_keys(WrittenKeys& keys, std::string_view type, int64_t id, const Json& fields);
// The same for an update of a tag or album (`type` "tag" or "album", or its "_local" key): a tag's
// update names the field it leaves alone as null, and the server keeps that field, so it writes
// only its other fields (an album's null description clears it, so it is written).
void add_named_field_keys(WrittenKeys& keys, std::string_view type, int64_t id, const Json& fields);

// The integer member `key` of a JSON object (a JSON integer within 64 signed bits), or none.
std::optional<int64_t> id_member(const Json& object, const char* key);

// The keys of every queued change not given up. A catalogue failure is logged and counts as none.
WrittenKeys queued_change_keys(db::Connection& conn);
// Adds the keys of the queued changes after outbox row `after_id`; the last row read, or
// `after_id` when there is none (or on a catalogue failure, logged).
int64_t add_queued_change_keys(db::Connection& conn, WrittenKeys& keys, int64_t after_id);

// Rewrites the keys of a local media item, tag or album (`type`), kept by its local id while it was
// unpaired, under the server id it has been paired with; whether there were any.
bool key_local_item_by_server_id(WrittenKeys& keys, std::string_view type, int64_t local_id, int64_t server_id);

}  // namespace velvio::sync
