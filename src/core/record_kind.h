#pragma once
// The kinds of record that sync pairs between this PC and the server, and the words that name them
// in the change feed, the id map (sync_id_map.entity_type and its side tables) and the outbox's
// payloads. Shared by the catalogue and the sync layer; stateless; any thread.
#include <optional>
#include <string_view>

namespace velvio {

enum class RecordKind { media, tag, album };

// "media", "tag" or "album".
constexpr std::string_view record_kind_text(RecordKind kind) {
  switch (kind) {
    case RecordKind::media:
      return "media";
    case RecordKind::tag:
      return "tag";
    case RecordKind::album:
      return "album";
  }
  return "media";
}

// The kind a text names; none for any other text (a link's type, or a word nobody knows).
constexpr std::optional<RecordKind> parse_record_kind(std::string_view text) {
  for (RecordKind kind : {RecordKind::media, RecordKind::tag, RecordKind::album}) {
    if (record_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// A tag or album: the kinds that have a name, a create of their own and twins.
constexpr bool is_named_kind(RecordKind kind) { return kind != RecordKind::media; }

}  // namespace velvio
