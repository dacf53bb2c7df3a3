// The sync server's routes; see protocol.h.
#include "sync/protocol.h"

#include <cmath>
#include <istream>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "db/media_columns.h"
#include "sync/remote_input.h"

namespace velvio::sync {
namespace {

// Fails with the operation's failure text unless the status is a success. A body that did not
// arrive whole (cut short by the time-out, or past the size limit) counts as the empty text.
void expect_success(const HttpReply& reply, const char* failure) {
  // Only the status decides here: a success whose body was cut short still passes, so operations
  // that read nothing from the reply count as done. On a failure the server's text goes in as an
  // argument, so braces in it are not taken as format fields.
  if (!reply.ok()) {
    throw ServerRefusal(reply.status,
                        fmt::format(fmt::runtime(failure), reply.complete ? server_text(reply.body) : ""));
  }
}

// Turns a reply into a value in a fixed order: status, size limit, completeness, then the reader.
// A refusal is thus reported as a refusal even when its body is unreadable, and `read` runs only
// on a body that arrived whole.
template <typename Read>
auto decode(const HttpReply& reply, const char* failure, const char* parse_text, Read read) {
  expect_success(reply, failure);
  // `exceeded_limit` is both flag and number: zero means the limit was not passed. It is tested
  // before `complete`, because a body past the limit did not arrive whole either and would
  // otherwise be reported as cut short.
  if (reply.exceeded_limit) {
    throw SyncError(fmt::format(fmt::runtime(parse_text),
                                fmt::format("the reply's body is larger than {} bytes", reply.exceeded_limit)),
                    SyncError::kNoReply);
  }
  if (!reply.complete) {
    throw SyncError(fmt::format(fmt::runtime(parse_text), "the reply's body was cut short"), SyncError::kNoReply);
  }
  // Whatever standard exception the reader throws leaves as SyncError with kBadReply, so callers
  // can tell a reply that arrived but does not decode from the two kNoReply cases above.
  try {
    return read(reply.body);
  } catch (const std::exception& e) {
    // The reader's message may quote the reply.
    throw SyncError(fmt::format(fmt::runtime(parse_text), server_text(e.what())), SyncError::kBadReply);
  }
}

// As decode, for a reply whose records are read as its body arrives: the pages of the full state
// and of the change feed, the replies that may be long. `read` reads a stream or a text (a body
// that was not streamed: an empty one).
template <typename Read>
auto decode_streamed(const SyncClient& client, const std::string& route, const char* failure, const char* parse_text,
                     Read read) {
  using Result = decltype(read(std::declval<const std::string&>()));
  // Stays empty until a streamed read has ended without an exception; that is how the last step
  // knows whether the text still has to be read.
  std::optional<Result> streamed;
  HttpReply reply;
  // A RecordError thrown while the body arrives skips decode below, so it is given the same parse
  // text and code here. Other exceptions from `receive` pass through unchanged.
  try {
    reply = client.receive(route, [&](std::istream& body) { streamed = read(body); });
  } catch (const RecordError& e) {
    throw SyncError(fmt::format(fmt::runtime(parse_text), server_text(e.what())), SyncError::kBadReply);
  }
  // Records already read are handed out only after decode has checked status, size and
  // completeness; those of a body that broke off are dropped. Moving out of `streamed` is fine
  // because decode calls the reader at most once.
  return decode(reply, failure, parse_text,
                [&](const std::string& text) { return streamed ? std::move(*streamed) : read(text); });
}

Json parse_any(const std::string& body) { return read_any_reply(body); }

// A create's reply: its member `id` must be a JSON integer; a `name` that is a text is the record's.
CreatedRecord created_record(const HttpReply& reply, const char* failure, const char* missing) {
  // Two different failures: a body that is not readable gives "Parse error", while a readable one
  // without a usable id gives the `missing` text. For example {"id": "12"} is missing its id, and
  // {"id": 12, "name": null} gives id 12 with no name.
  Json value = decode(reply, failure, "Parse error: {}", parse_any);
  if (!value.is_object()) throw SyncError(missing);
  auto it = value.find("id");
  if (it == value.end() || !is_json_i64(*it)) throw SyncError(missing);
  CreatedRecord created{it->get<int64_t>(), std::nullopt};
  if (auto name = value.find("name"); name != value.end() && name->is_string()) created.name = name->get<std::string>();
  return created;
}

// JSON has no notation for NaN or infinity, so those go up as null, like an absent value.
Json finite_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// For example "/sync/media/", 42 and "/favorite" give "/sync/media/42/favorite".
std::string id_route(const char* prefix, int64_t id, const char* suffix = "") {
  return fmt::format("{}{}{}", prefix, id, suffix);
}

}  // namespace

// The pointer form of dynamic_cast gives null for a SyncError that carries no status, so such
// errors answer false. Of the refusals, 404 gives true, while 302, 429 and 503 give false.
bool refuses_request(const SyncError& error) {
  const auto* refusal = dynamic_cast<const ServerRefusal*>(&error);
  return refusal && refusal->status() >= 400 && refusal->status() <= 499 && refusal->status() != 429;
}

void to_json(Json& j, const MediaUploadItem& m) {
  j = Json::object();
  j["file_hash"] = nullptr;  // the upload names the hash first; the walk below fills it in its place
  // The branch is chosen at compile time from each column's type. The callback receives const
  // references, so T has to drop both const and the reference or neither comparison would ever
  // match.
  db::for_each_media_column(m, [&](const char* name, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, bool>) j[name] = value ? 1 : 0;
    else if constexpr (std::is_same_v<T, std::optional<double>>) j[name] = finite_or_null(value);
    else j[name] = db::column_json(value);
  });
}

// The reader is a generic lambda because decode_streamed calls it with a stream or with a text.
FullStateResponse fetch_full_state(const SyncClient& client, int64_t page) {
  return decode_streamed(client, fmt::format("/sync/full-state?page={}", page), "Full state failed: {}",
                         "Failed to parse full state: {}", [](auto& body) { return read_full_state(body); });
}

SyncCounts fetch_sync_counts(const SyncClient& client) {
  return decode(client.send("GET", "/sync/count"), "Sync counts failed: {}", "Failed to parse sync counts: {}",
                read_sync_counts);
}

SyncPollResult poll_changes(const SyncClient& client, int64_t since_id, int64_t limit) {
  return decode_streamed(client, fmt::format("/sync/changes?since_id={}&limit={}", since_id, limit),
                         "Poll changes failed: {}", "Failed to parse changes: {}",
                         [](auto& body) { return read_poll_result(body); });
}

Json push_media_batch(const SyncClient& client, const std::vector<MediaUploadItem>& items) {
  Json list = Json::array();
  // The order of `items` must be kept: server_ids_of_batch matches the reply's ids to them by
  // position alone.
  for (const auto& item : items) list.push_back(item);
  return decode(client.send("POST", "/sync/media/batch", Json{{"items", std::move(list)}}), "Batch push failed: {}",
                "Failed to parse response: {}", parse_any);
}

CreatedRecord create_remote_named(const SyncClient& client, RecordKind kind, const std::string& name,
                                  const std::optional<std::string>& extra) {
  // Every kind other than tag is treated as an album here. An absent `extra` leaves its key out of
  // the body instead of sending null.
  const bool tag = kind == RecordKind::tag;
  Json body = {{"name", name}};
  if (extra) body[tag ? "color" : "description"] = *extra;
  return tag ? created_record(client.send("POST", "/sync/tag", body), "Create tag failed: {}", "Missing tag id")
             : created_record(client.send("POST", "/sync/album", body), "Create album failed: {}", "Missing album id");
}

// Drops the name the server answered with; a caller that must notice another spelling needs
// create_remote_named.
int64_t create_remote_tag(const SyncClient& client, const std::string& name, const std::optional<std::string>& color) {
  return create_remote_named(client, RecordKind::tag, name, color).id;
}

int64_t create_remote_album(const SyncClient& client, const std::string& name,
                            const std::optional<std::string>& description) {
  return create_remote_named(client, RecordKind::album, name, description).id;
}

// Both ids are sent as given; no local id is translated to a server id here.
void add_remote_media_tag(const SyncClient& client, int64_t media_id, int64_t tag_id) {
  expect_success(client.send("POST", "/sync/media-tag", Json{{"media_id", media_id}, {"tag_id", tag_id}}),
                 "Add media tag failed: {}");
}

void add_remote_album_media(const SyncClient& client, int64_t album_id, int64_t media_id) {
  expect_success(client.send("POST", "/sync/album-media", Json{{"album_id", album_id}, {"media_id", media_id}}),
                 "Add album media failed: {}");
}

void update_remote_media(const SyncClient& client, int64_t remote_id, const Json& fields) {
  Json body = fields;
  // The id is set after the copy, so it replaces an `id` already in `fields`. The check is needed
  // because indexing a JSON array or text by key throws.
  if (body.is_object()) body["id"] = remote_id;
  expect_success(client.send("POST", "/sync/media", body), "Update media failed: {}");
}

void delete_remote_media(const SyncClient& client, int64_t remote_id) {
  expect_success(client.send("DELETE", id_route("/sync/media/", remote_id)), "Delete media failed: {}");
}

void set_remote_favorite(const SyncClient& client, int64_t remote_id, bool is_favorite) {
  // The flag goes as a JSON true or false here, not as the 1 or 0 of the batch upload.
  expect_success(client.send("POST", id_route("/sync/media/", remote_id, "/favorite"), Json{{"is_favorite", is_favorite}}),
                 "Set favorite failed: {}");
}

void save_remote_edits(const SyncClient& client, int64_t remote_id, const Json& edits) {
  expect_success(client.send("POST", id_route("/sync/media/", remote_id, "/edits"), Json{{"edits_json", edits}}),
                 "Save edits failed: {}");
}

// The record is named by the route alone and `fields` goes out unchanged, unlike
// update_remote_media, which puts the id into the body.
void update_remote_tag(const SyncClient& client, int64_t remote_id, const Json& fields) {
  expect_success(client.send("PUT", id_route("/sync/tag/", remote_id), fields), "Update tag failed: {}");
}

void delete_remote_tag(const SyncClient& client, int64_t remote_id) {
  expect_success(client.send("DELETE", id_route("/sync/tag/", remote_id)), "Delete tag failed: {}");
}

void update_remote_album(const SyncClient& client, int64_t remote_id, const Json& fields) {
  expect_success(client.send("PUT", id_route("/sync/album/", remote_id), fields), "Update album failed: {}");
}

void delete_remote_album(const SyncClient& client, int64_t remote_id) {
  expect_success(client.send("DELETE", id_route("/sync/album/", remote_id)), "Delete album failed: {}");
}

void remove_remote_media_tag(const SyncClient& client, int64_t media_id, int64_t tag_id) {
  // A link has no id of its own, so this DELETE carries a body with the two ids that name it.
  expect_success(client.send("DELETE", "/sync/media-tag", Json{{"media_id", media_id}, {"tag_id", tag_id}}),
                 "Remove media tag failed: {}");
}

void remove_remote_album_media(const SyncClient& client, int64_t album_id, int64_t media_id) {
  expect_success(client.send("DELETE", "/sync/album-media", Json{{"album_id", album_id}, {"media_id", media_id}}),
                 "Remove album media failed: {}");
}

void push_shared_root(const SyncClient& client, const std::string& shared_root) {
  // The route takes a list, so the one root is wrapped in an array: {"roots": [{"root_type":
  // "shared", "local_path": ...}]}.
  Json roots = Json::array({Json{{"root_type", "shared"}, {"local_path", shared_root}}});
  expect_success(client.send("POST", "/sync/device-roots", Json{{"roots", roots}}), "Push shared root failed: {}");
}

std::vector<std::optional<int64_t>> server_ids_of_batch(const Json& reply, size_t item_count) {
  // Starts with none for every item, so each early return still gives a list of `item_count`
  // entries that callers can index like their batch.
  std::vector<std::optional<int64_t>> ids(item_count);
  if (!reply.is_object()) return ids;
  auto list = reply.find("ids");
  if (list == reply.end() || !list->is_array()) return ids;
  // Bounded by both lengths: for three items, the ids [11, "x"] give 11, none, none, and ids
  // beyond the last item are ignored.
  for (size_t i = 0; i < item_count && i < list->size(); ++i) {
    const Json& v = (*list)[i];
    if (is_json_i64(v)) ids[i] = v.get<int64_t>();
  }
  return ids;
}

}  // namespace velvio::sync
