#pragma once
// The initial pull: the sync server's whole library, page by page, written into the catalogue as
// tags, albums, one media row per server record under the shared root, tag and album memberships
// and the pairs of server and local ids. Called by the sync task and by the threads of the
// new-device pull and the force re-pull; each pull works on a catalogue connection of its own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/record_kind.h"
#include "db/database.h"
#include "db/sync_pull.h"
#include "services/sync_state.h"
#include "sync/client.h"
#include "sync/config.h"
#include "sync/records.h"

namespace velvio::sync {

// Server id to local id, for one pull.
using IdMap = std::unordered_map<int64_t, int64_t>;

// True while at least one pull counted in `state.pulls` runs. The sync task idles while it is set.
bool initial_pull_in_progress(const SyncState& state);

// Whether a pull has begun writing and not yet stored its links and position (it was cut off by
// a crash, a stop or a failure); the sync task then runs the pull again. A failed read counts as no.
bool pull_unfinished(db::Connection& conn);

// Writes one page of server media records under the shared root into the source, pairs each row
// with its server id and records the pair in `media_map`. A record whose server id is paired
// already is counted and left as it is (the change feed brings its changes); one already
// catalogued under its path is paired and counted, never changed. A record whose relative path
// would leave the root, or that the catalogue does not keep (the insert is ignored and no row has
// its path), is logged, remembered as refused and neither counted nor paired; one whose insert
// fails is logged and neither counted nor paired. Runs inside the caller's transaction; never
// fails as a whole. Returns the number of records paired.
int64_t insert_pulled_media(db::Connection& conn, const std::deque<RemoteMedia>& media, int64_t source_id,
                            const std::string& shared_root, IdMap& media_map);

// The row values of a server record; its edit record only when the strict edit reader accepts it.
db::SyncedMediaValues synced_media_values(const RemoteMedia& record);

// Server id to local id of what one pull, or one initial push, paired.
struct PulledIds {
  IdMap tags, albums, media;
  // (row, server id) of each tag or album row that stood for a server one the pull found deleted
  // and stands for the live one of its name now (note_deleted_named).
  std::vector<std::pair<int64_t, int64_t>> tags_off_deleted, albums_off_deleted;

  // Each tag and album row paired, once, with its kind.
  std::set<std::pair<RecordKind, int64_t>> named_rows() const;
};

// The server's tags and albums of a full-state page that this PC has not paired yet, each found
// here by name or made, and paired; the pairs go into `ids`. Throws SyncError("DB error: {}").
void take_server_tags_and_albums(db::Connection& conn, const FullStateResponse& page, PulledIds& ids);
// The rows of `ids` that were this PC's own (found by name) take the colour or description of the
// server's record they were paired with, as a pulled or joining item takes the server's values (a
// reset of sync forgot what this PC had queued, a failed re-pull left rows made since); a change of
// the field queued here goes to the server instead, and a row paired with twins follows the first.
void take_server_colours_and_descriptions(db::Connection& conn, const FullStateResponse& page, const PulledIds& ids);

// The server's links of a full-state page, written here where both ends are paired and at least
// one of them was paired by this run (`ids`), or every one of them with `link_all` (a run that
// continues one cut off after pairing). A link whose change is queued here is left to the queued
// change. Throws SyncError("DB error: {}").
void take_server_links(db::Connection& conn, const FullStateResponse& page, const PulledIds& ids, bool link_all);

// Pulls the whole library and returns the number of media records pulled. Tags, albums and media
// whose server ids are paired already are left to the change feed, and so are the links between
// them; the feed position is stored only when this PC has none. `running` is read before every
// page after the first: cleared, the pull ends with "Sync stopped". Paging ends with the last
// page, at the first forced page that brings no media, or after `max_pull_pages` pages; a record
// sent again is counted once, and a page that says more follow while it brings no record the pull
// has not read fails it with "Failed to pull page {}: {}". The pull
// counts itself in `pulls` (SyncState::pulls) while it runs. Throws
// SyncError ("No shared root configured", "DB conn error: {}", "DB error: {}" (also when a link
// cannot be written), the first page's fetch error, "Failed to pull page {}: {}", "Sync
// stopped"); what was committed before a failure stays, and the pull stays unfinished (see
// pull_unfinished) until a later run writes its links and position.
int64_t pull_full_state(EventSink& events, const SyncClient& client, const SyncConfig& config,
                        const std::atomic<bool>& running, std::atomic<int>& pulls, const db::Database& database);

// The media records that one reading of the full state's pages has met, by server id.
class SeenMedia {
 public:
  // Drops from the page the records met before (on an earlier page or on this one). True when
  // none is left while the page says more follow: the server repeats itself, and would otherwise
  // be asked for page after page.
  bool drop_seen(FullStateResponse& page);

 private:
  std::unordered_set<int64_t> seen_;
};

// The text that ends a reading of the pages at a page that brings nothing new while saying more follow.
inline constexpr const char* kNothingNewText = "the server sent no record that the earlier pages had not";

// The most pages one pull fetches for a library of `total_media` records: one record per page at
// least, one page more, and never above a million pages.
int64_t max_pull_pages(int64_t total_media);

}  // namespace velvio::sync
