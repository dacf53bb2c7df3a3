// Tags, their links and their sync actions; see tags.h.
#include "services/tags.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "db/queries.h"
#include "db/settings.h"
#include "db/tags.h"
#include "services/bulk_change.h"
#include "services/sync_outbox.h"

namespace velvio::services {
namespace {

// A failed lookup counts as a tag never synced.
// With `every`, each server id it stands for; else its own pair only.
std::vector<int64_t> tag_server_ids(db::Connection& conn, int64_t tag_id, bool every) {
  try {
    if (every) return db::get_remote_ids(conn, RecordKind::tag, tag_id);
    if (auto remote_id = db::get_remote_id(conn, RecordKind::tag, tag_id)) return {*remote_id};
  } catch (const db::DbError&) {
    let_go("a failed lookup counts as a tag never synced");
  }
  return {};
}

// The tag as changes name it: its server id under `ids.remote` (with `every`, one reference per
// server id: a tag made on two PCs under one name is two on the server and one here, so a rename,
// a delete or a removed link must reach both), or, while its create has not reached the server,
// its local id under `ids.local` (the sync task puts the server id in when it sends the change, so
// the change waits instead of being lost). None when there is no such tag.
std::vector<Json> tag_references(db::Connection& conn, int64_t tag_id, const PayloadIds& ids,
                                 bool every) {
  std::vector<Json> out;
  for (int64_t remote_id : tag_server_ids(conn, tag_id, every)) out.push_back(Json{{ids.remote, remote_id}});
  if (!out.empty()) return out;
  try {
    if (db::get_tag(conn, tag_id)) out.push_back(Json{{ids.local, tag_id}});
  } catch (const db::DbError&) {
    let_go("a failed lookup counts as no such tag");
  }
  return out;
}

// Queues `action` for every pair of an item and a tag (either named by its local id while it has
// no server id): for each item in the order given, each tag in the order given, duplicates included.
void queue_links(db::Connection& conn, OutboxAction action, std::span<const int64_t> media_ids,
                 std::span<const int64_t> tag_ids) {
  if (tag_ids.empty() || !outbox_queues(conn)) return;
  // An added link goes to the tag's first server id, which every PC holds it by; a removed one
  // leaves every server id the tag stands for.
  const bool every = action == OutboxAction::media_tag_remove;
  std::vector<Json> tags;
  for (int64_t tag_id : tag_ids) {
    for (Json& tag : tag_references(conn, tag_id, kPayloadTagIds, every)) tags.push_back(std::move(tag));
  }
  for (int64_t media_id : media_ids) {
    const std::optional<Json> media = media_link_reference(conn, media_id);
    if (!media) continue;
    for (const Json& tag : tags) {
      Json payload = tag;
      payload.update(*media);
      enqueue_outbox_change(conn, action, payload);
    }
  }
}

// Runs the one-link statement per tag id; the rows it changed, summed.
int64_t change_links(db::Connection& conn, int64_t media_id, std::span<const int64_t> tag_ids,
                     int64_t (*statement)(db::Connection&, int64_t, int64_t)) {
  int64_t changed = 0;
  for (int64_t tag_id : tag_ids) changed += statement(conn, media_id, tag_id);
  return changed;
}

std::string bulk_add_error(std::string_view cause) { return fmt::format("Failed to bulk add tags: {}", cause); }

}  // namespace

int64_t create_tag(db::Connection& conn, const db::NewTag& tag) {
  const int64_t id = db::insert_tag(conn, tag.name, tag.color);
  enqueue_outbox_change(conn, OutboxAction::tag_create,
                        Json{{"color", db::opt_json(tag.color)}, {kPayloadOwnIds.local, id}, {"name", tag.name}});
  return id;
}

void update_tag(db::Connection& conn, int64_t tag_id, const db::UpdateTag& updates) {
  if (updates.name) db::rename_tag(conn, tag_id, *updates.name);
  if (updates.color) db::recolor_tag(conn, tag_id, *updates.color);
  if (!outbox_queues(conn)) return;
  // Only the fields given go up. A null would read as "clear" to some servers, and a field sent as this
  // PC last knew it would undo another PC's change that has not reached this one yet.
  Json fields = Json::object();
  if (updates.name) fields["name"] = *updates.name;
  if (updates.color) fields["color"] = *updates.color;
  for (Json& payload : tag_references(conn, tag_id, kPayloadOwnIds, true)) {
    payload["fields"] = fields;
    enqueue_outbox_change(conn, OutboxAction::tag_update, payload);
  }
}

void delete_tag(db::Connection& conn, int64_t tag_id) {
  const std::vector<Json> payloads =
      outbox_queues(conn) ? tag_references(conn, tag_id, kPayloadOwnIds, true) : std::vector<Json>{};
  db::delete_tag(conn, tag_id);
  for (const Json& payload : payloads) enqueue_outbox_change(conn, OutboxAction::tag_delete, payload);
}

int64_t add_tags_to_media(db::Connection& conn, int64_t media_id, std::span<const int64_t> tag_ids) {
  const int64_t added = change_links(conn, media_id, tag_ids, db::add_media_tag);
  queue_links(conn, OutboxAction::media_tag_add, std::span(&media_id, 1), tag_ids);
  return added;
}

int64_t remove_tags_from_media(db::Connection& conn, int64_t media_id, std::span<const int64_t> tag_ids) {
  const int64_t removed = change_links(conn, media_id, tag_ids, db::remove_media_tag);
  queue_links(conn, OutboxAction::media_tag_remove, std::span(&media_id, 1), tag_ids);
  return removed;
}

db::BulkResult add_tags_to_media_bulk(db::Connection& conn, EventSink& events, std::span<const int64_t> media_ids,
                                      std::span<const int64_t> tag_ids) {
  auto link = [tag_ids](db::Connection& c, std::span<const int64_t> some) {
    return db::add_media_tags(c, some, tag_ids);
  };
  return run_bulk_change(conn, events,
                         {.operation = "tags",
                          .ids = media_ids,
                          .units_per_id = tag_ids.size(),
                          .small_statement = link,
                          .chunk_statement = link,
                          .large_count = BulkCount::RowsChanged,
                          .error_text = bulk_add_error,
                          .queue_sync = [&](db::Connection& c) {
                            queue_links(c, OutboxAction::media_tag_add, media_ids, tag_ids);
                          }});
}

}  // namespace velvio::services
