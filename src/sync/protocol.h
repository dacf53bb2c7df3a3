#pragma once
// The sync server's REST routes: one function per operation, each sending one request through a
// SyncClient and returning the decoded reply, or throwing SyncError with one text: "Network error:
// {}" for the transport, the operation's failure text with the server's body for a status outside
// 200 to 299, or its parse text for a reply that does not decode. No operation retries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record_kind.h"
#include "sync/client.h"
#include "sync/records.h"

namespace velvio::sync {

// A reply whose status lies outside 200 to 299, with that status; what() is the operation's text.
class ServerRefusal : public SyncError {
 public:
  ServerRefusal(long status, const std::string& text) : SyncError(text, static_cast<int>(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// True when the server refused this very request (a status from 400 to 499 other than 429); false
// when it could not be reached or could not answer now (transport, 5xx, 429, an unreadable reply).
bool refuses_request(const SyncError& error);

// One media item of a batch upload.
struct MediaUploadItem : db::SyncedMediaColumns {
  std::string relative_path;  // "/"-separated, under the shared root
  std::optional<Json> edits_json;
  int64_t owner_device_id = 0;
};
// Flags go up as 1 or 0, a number that is not finite as null.
void to_json(Json& j, const MediaUploadItem& item);

FullStateResponse fetch_full_state(const SyncClient& client, int64_t page);
SyncCounts fetch_sync_counts(const SyncClient& client);
SyncPollResult poll_changes(const SyncClient& client, int64_t since_id, int64_t limit);
// The whole reply; callers read its `ids` list (server_ids_of_batch).
Json push_media_batch(const SyncClient& client, const std::vector<MediaUploadItem>& items);
// What a create's reply names: the record's server id, and its name there when the reply gives one
// (a server may answer with a record it already had of that name in another spelling, "Pets" for
// "pets").
struct CreatedRecord {
  int64_t id = 0;
  std::optional<std::string> name;
};
// Creates a tag (`extra`: its colour) or an album (`extra`: its description).
CreatedRecord create_remote_named(const SyncClient& client, RecordKind kind, const std::string& name,
                                  const std::optional<std::string>& extra);
int64_t create_remote_tag(const SyncClient& client, const std::string& name, const std::optional<std::string>& color);
int64_t create_remote_album(const SyncClient& client, const std::string& name,
                            const std::optional<std::string>& description);
void add_remote_media_tag(const SyncClient& client, int64_t media_id, int64_t tag_id);
void add_remote_album_media(const SyncClient& client, int64_t album_id, int64_t media_id);
void update_remote_media(const SyncClient& client, int64_t remote_id, const Json& fields);
void delete_remote_media(const SyncClient& client, int64_t remote_id);
void set_remote_favorite(const SyncClient& client, int64_t remote_id, bool is_favorite);
void save_remote_edits(const SyncClient& client, int64_t remote_id, const Json& edits);
void update_remote_tag(const SyncClient& client, int64_t remote_id, const Json& fields);
void delete_remote_tag(const SyncClient& client, int64_t remote_id);
void update_remote_album(const SyncClient& client, int64_t remote_id, const Json& fields);
void delete_remote_album(const SyncClient& client, int64_t remote_id);
void remove_remote_media_tag(const SyncClient& client, int64_t media_id, int64_t tag_id);
void remove_remote_album_media(const SyncClient& client, int64_t album_id, int64_t media_id);
void push_shared_root(const SyncClient& client, const std::string& shared_root);

// The server id given to each item of a batch, by position: none where the reply's `ids` holds
// anything but a JSON integer, and none for every item when the reply has no `ids` list.
std::vector<std::optional<int64_t>> server_ids_of_batch(const Json& reply, size_t item_count);

}  // namespace velvio::sync
