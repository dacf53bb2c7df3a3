#pragma once
// The sending side of the sync outbox: once per cycle the sync task sends the queued changes to the
// server oldest first, batch after batch until none is left or the cycle's time budget is spent,
// one request at a time, on its own catalogue connection. What it guarantees:
// - a row is deleted only once the server accepted it (or it names an action nobody knows);
// - while the server is unreachable (no reply, 5xx, 429) the batch stops at once and no row uses
//   up an attempt; only a refusal of that very row (another 4xx, or a payload that cannot be sent)
//   counts, and a row is given up after kOutboxMaxAttempts of them;
// - a row that fails or waits holds back the later rows of the same entity in that step, so an
//   older value never overtakes a newer one on the server;
// - changes to an album or tag whose create has not reached the server yet were queued with its
//   local id; they are sent with the server id once the create succeeded, and wait until then;
// - links of a media item not uploaded yet were queued with the item's local id; they wait while
//   the item's row remains and are sent once the upload paired it (given up, with the reason in
//   the log and in last_error, once the row is gone or purged).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/record_kind.h"
#include "db/outbox.h"
#include "db/sqlite.h"
#include "services/sync_outbox.h"
#include "sync/client.h"

namespace velvio::sync {

using services::kOutboxMaxAttempts;
// Rows read from the table at a time.
inline constexpr int64_t kOutboxBatchSize = 10;
// Once this is spent, the step sends no further row (at least one is always tried).
inline constexpr std::chrono::milliseconds kOutboxCycleBudget{10000};

// The pair of ids that a create brings back.
struct IdMapping {
  RecordKind kind = RecordKind::tag;  // a tag or an album
  int64_t local_id = 0;
  int64_t remote_id = 0;
  std::optional<std::string> server_name;  // the record's name, when the reply gives it
};

// Sends one row as queued (server ids only). Throws SyncError with the request's error text, or
// "Invalid outbox payload: {}" / "Missing ..." without a request. A mapping only for the creates.
std::optional<IdMapping> push_outbox_item(const SyncClient& client, const db::OutboxRow& row);

struct OutboxOutcome {
  int64_t sent = 0;               // rows accepted (and deleted)
  int64_t failed = 0;             // rows refused in this step (an attempt each)
  bool server_unavailable = false;  // the step stopped at an unreachable server
  std::optional<std::string> unavailable_error;
  int64_t given_up = 0;           // rows in the table that will not be sent again
};

// The outbox step of one cycle: every queued row, each read once, until the budget is spent or the
// server is unavailable. Catalogue failures end the step quietly (its rows are sent in a later
// cycle); never throws.
OutboxOutcome process_outbox(db::Connection& conn, const SyncClient& client,
                             std::chrono::milliseconds budget = kOutboxCycleBudget);

}  // namespace velvio::sync
