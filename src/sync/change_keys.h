#pragma once
// What a change writes on the server, as a key: one field of a media item, tag or album, the whole
// of a tag or album (its delete), or one link between a tag or album and a media item. The poll
// compares the keys of the changes it meets with those of this PC's own changes (in the feed, or
// still queued) to pass over what those replace. Keys live in memory only. Stateless; any thread.
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/record_kind.h"

namespace velvio::sync {

// An item as a change names it: by its server id, or by its local id while it has none (a media
// item queued before its upload, a tag or album whose create waits).
struct ItemRef {
  RecordKind kind = RecordKind::media;
  int64_t id = 0;
  bool local = false;
  auto operator<=>(const ItemRef&) const = default;
};

inline ItemRef server_ref(RecordKind kind, int64_t id) { return {kind, id, false}; }
inline ItemRef local_ref(RecordKind kind, int64_t id) { return {kind, id, true}; }

// The field that stands for the whole tag or album.
inline constexpr std::string_view kWholeItem = "*";

struct FieldKey {
  ItemRef item;
  std::string field;  // a column of the record, or kWholeItem
  auto operator<=>(const FieldKey&) const = default;
};

// A media item in a tag or an album; `named` is the tag or album.
struct LinkKey {
  ItemRef named;
  ItemRef media;
  auto operator<=>(const LinkKey&) const = default;
};

using ChangeKey = std::variant<FieldKey, LinkKey>;
using WrittenKeys = std::set<ChangeKey>;

inline ChangeKey field_key(ItemRef item, std::string_view field) { return FieldKey{item, std::string(field)}; }
inline ChangeKey link_key(ItemRef named, ItemRef media) { return LinkKey{named, media}; }

// A key for each member of `fields` (an object; anything else adds none).
void add_field_keys(WrittenKeys& keys, ItemRef item, const Json& fields);

// The same for an update of a tag or album: a tag's update names the field it leaves alone as
// null, and the server keeps that field, so it writes only its other fields (an album's null
// description clears it, so it is written).
void add_named_field_keys(WrittenKeys& keys, ItemRef item, const Json& fields);

// Rewrites the keys of a local media item, tag or album, kept by its local id while it was
// unpaired, under the server id it has been paired with; whether there were any.
bool key_local_item_by_server_id(WrittenKeys& keys, RecordKind kind, int64_t local_id, int64_t server_id);

}  // namespace velvio::sync
