#pragma once
// Sync identity: which local row stands for which server record. It owns the map between local
// and server ids (a tag or album may stand for several server ids: twins of one name made on two
// PCs), the creates whose reply was lost, and the merges of twins. The poll, the pushes, the pulls
// and the outbox ask it instead of reading the map themselves. Runs on the caller's connection and
// thread; catalogue failures throw db::DbError unless a function says otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/outbox_action.h"
#include "core/record_kind.h"
#include "db/sqlite.h"
#include "sync/change_keys.h"
#include "sync/config.h"
#include "sync/records.h"

namespace velvio::sync {

// The local row paired with a server id (its own pair, or a further server id of the row); none
// when this PC has not paired it.
std::optional<int64_t> local_id_of(db::Connection& conn, RecordKind kind, int64_t server_id);
// The same, with a failed lookup counted as unpaired.
std::optional<int64_t> local_id_or_none(db::Connection& conn, RecordKind kind, int64_t server_id);
// The row's own server id (the one it was paired with first here); none when unpaired.
std::optional<int64_t> server_id_of(db::Connection& conn, RecordKind kind, int64_t local_id);
// Every server id the row stands for, in rising order; empty when it has none.
std::vector<int64_t> server_ids_of(db::Connection& conn, RecordKind kind, int64_t local_id);
// The smallest of them: the one every PC names a tag or album after, and the one links go to.
std::optional<int64_t> first_server_id(db::Connection& conn, RecordKind kind, int64_t local_id);

// Pairs the row with the server id, replacing the row's pair.
void pair(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
// Pairs the row with the server id too (a tag or album met under a name it has): a row paired
// with another one keeps that pair as well.
void pair_also(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
// pair and pair_also, where a failed write leaves the row unpaired for a later push or pull to pair.
void pair_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
void pair_also_quietly(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id);
// Takes the server id from the row it belongs to and gives it to `to_local_id` (as pair_also).
void move_pair(db::Connection& conn, RecordKind kind, int64_t server_id, int64_t to_local_id);
// The row no longer stands for the server id.
void forget_pair(db::Connection& conn, RecordKind kind, int64_t server_id);

// Gives the tag or album row `name` (the name of `server_id` on the server) when `server_id` is the
// smallest server id it is paired with: a row that stands for twins is named after the first of
// them on every PC.
void name_row_after_first(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t server_id,
                          const std::string& name);

// A server tag or album a pull found deleted. It is remembered, so that the feed's create of it,
// met later by a PC whose position is behind the pull's state, does not join it to a row of its
// name. A row paired with it that the pull has paired with a live one of its name too stands for
// the live one only, so the feed's later delete of the old one is not taken for a delete of the
// row, and of the live one with it. That row, when there is one. A twin whose delete is queued here
// (`queued`, from queued_change_keys: this PC merged it into the deleted one) is no such live one:
// the row keeps the pair, and goes with the deleted one when the feed brings its delete.
std::optional<int64_t> note_deleted_named(db::Connection& conn, RecordKind kind, int64_t server_id,
                                          const WrittenKeys& queued);
// Whether a pull found the server tag or album deleted.
bool deleted_when_pulled(db::Connection& conn, RecordKind kind, int64_t server_id);

// Twins

// Queues a change of one server tag or album as this PC's own.
void queue_named_change(db::Connection& conn, OutboxAction action, int64_t remote_id,
                        const std::optional<Json>& fields);

// A local tag or album that stands for several server entities of one name (twins made on two
// PCs) passes a delete, or a rename of its first server id, on to the other twins, so the server
// keeps no twin that this PC no longer shows (the PC that made the change may not have known of
// them). Queued only when the change alters this PC, so the PCs that pass it on do not echo each
// other.
void reach_twins(db::Connection& conn, RecordKind kind, int64_t local_id, int64_t changed, OutboxAction action,
                 const std::optional<Json>& fields);

// Twins on the server (tags or albums of one name made on two PCs) are one row on every PC, and
// become one on the server too: the smallest server id is kept. A PC whose row was paired with
// another one (it made that one, or met it first) pairs the row with the kept one, sends the row's
// links there (what it linked to its own one reaches the kept one), sends there what it has queued
// for its own one, and deletes its own one on the server; the other PCs drop a deleted twin from
// the row when its delete comes through the feed. Nothing happens for a row already paired with its
// smallest server id. `own_of_joined`: the server id that a row just merged into this one was paired
// with (this PC sent that row's changes there), which goes the same way.
void merge_twin_on_server(db::Connection& conn, RecordKind kind, int64_t local_id,
                          std::optional<int64_t> own_of_joined = std::nullopt);

// The same for every server id the row is paired with but its first: used when this PC joins (its
// first push), where it may have forgotten which of them it made (a reset of sync) and their
// makers may never merge them.
void merge_every_twin_on_server(db::Connection& conn, RecordKind kind, int64_t local_id);

// Before row `from` gives way to row `into` (merged into it), the links of `from` whose change is
// queued under `into` (`queued`, from queued_change_keys) are taken off it: `into` took them off
// here (or has them already), and its queued change reaches the server after what `from` got.
void drop_links_changed_here(db::Connection& conn, RecordKind kind, int64_t from, int64_t into,
                             const WrittenKeys& queued);

// A pull run with no feed position (a forced re-pull, a new device) paired the row with several
// live server ones of its name. What this PC knew of them is gone (a re-pull forgets the merge it
// had queued of a twin it made), and their makers may never merge them, so this PC merges them
// itself: noted by the pull, merged (merge_every_twin_on_server) once sync runs and a poll has read
// the feed to its end, so the row is what the server holds by then.
void note_twins_met_by_pull(db::Connection& conn, RecordKind kind, int64_t local_id);
bool twins_met_by_pull(db::Connection& conn);
void merge_twins_met_by_pull(db::Connection& conn);

// The items the twin `remote_id` brought to row `from` go with it to row `into`.
void move_twin_links(db::Connection& conn, RecordKind kind, int64_t remote_id, int64_t from, int64_t into);

// A link of `item` with row `row` (a tag or album, `kind`) came from the feed by the server id
// `via` (added: it is new here) or went. An item that a twin other than the first brings is that
// twin's while no other id holds it; one that another id holds too, or that left, is no twin's alone.
void note_twin_link(db::Connection& conn, RecordKind kind, int64_t row, int64_t via, int64_t item, bool added);
// The item (`media_server_id`) left row `row` by the server id `via`: it leaves the one tag or
// album this PC shows for all of its twins, so it leaves the other twins on the server too, as a
// removal made here does.
void remove_link_from_twins(db::Connection& conn, RecordKind kind, int64_t row, int64_t via, int64_t media_server_id);
// The item came back to row `row` by the server id `via` (the feed put it back into the twin it had
// left): the removals that remove_link_from_twins queued of it from the other twins are withdrawn,
// as the row shows it again. Sent, they would take it off the one kept after a merge put it there.
void withdraw_link_removal_from_twins(db::Connection& conn, RecordKind kind, int64_t row, int64_t via,
                                      int64_t media_server_id);

// A tag or album row shows one name and one colour or description for all of its server ids (twins
// made on several PCs), named after its first one, so a colour or description that this PC writes
// to the first one replaces the feed's earlier changes of that field of the others too: the field
// keys of the first server ids of rows in `keys` are added for the row's other server ids. Not a
// name: a rename of another twin is answered all the same (given the row's name back, or joining the
// row of that name), as this PC's write to the first one's name did not reach it. A write to another twin
// is no such change (this PC passes a change of the first one on to the others, or gives a twin its
// name back), and a delete reaches only the ids it names. The delete of a twin other than the
// first is its merge into the first: the row stays and, as on every PC that holds the twins as one
// row, the feed's changes of that twin before the delete are the row's, so its key is dropped, and
// the first one's keys are not added for it: the merging PC sends those changes on to the first one
// after its own (apply_changes). A catalogue failure leaves a key as it is.
void key_twins_alike(db::Connection& conn, WrittenKeys& keys);
// Whether a tag or album change just applied left its row with several server ids (it paired a
// twin, or a rename joined it to another row); a catalogue failure counts as no.
bool row_holds_twins(db::Connection& conn, const SyncChange& change);

// Creates of tags and albums whose reply was awaited or lost

// Whether the change in the feed is this PC's own (made by its device).
bool is_own_change(const SyncChange& change, const SyncConfig& config);

// Another PC's create of a tag or album (`changes[at]`), or its rename into a name, that the same
// reply deletes again before the row of that name here was made on the server: every server one of
// the row comes later in the feed than that delete, or the row has none yet and no create of this PC
// lies between the two (a create still queued, or sent with its reply lost, reaches the server after
// them). The name was free again when this PC gave it (its feed position was behind), so the two
// never lived at once and are no twins; joined, the delete would take the row along. The poll passes
// the create over, and with it every later change of that one, which this PC then never pairs; or
// the rename, and the delete takes the other one's row alone.
bool gone_before_row_of_its_name(db::Connection& conn, const std::vector<SyncChange>& changes, size_t at,
                                 const SyncConfig& config);

// This PC's own delete of a twin it merged into the first one has come back through the feed: the
// row stands for the first one alone from now on. Kept, the pair would outlive the twin; a pull that
// later finds the first one deleted leaves the row to the twin (note_deleted_named), and
// the feed's delete of the first then finds no row here.
void forget_own_deleted_twin(db::Connection& conn, const SyncChange& change);

// A create sent to the server, remembered while its reply is awaited: a reply lost on its way
// leaves the server one that the feed brings back as this PC's own create (lost_own_create).
void await_create_reply(db::Connection& conn, int64_t outbox_id, RecordKind kind, int64_t local_id,
                        const std::string& name);
// Whether the create of that outbox row was sent before without a reply.
bool create_sent_before(db::Connection& conn, int64_t outbox_id);
// The create's reply came (or it was refused, or made already): nothing is awaited for it.
void stop_awaiting_create(db::Connection& conn, int64_t outbox_id);
// The reply of a create paired the row: the pair is stored and nothing is awaited for it.
void pair_created(db::Connection& conn, int64_t outbox_id, RecordKind kind, int64_t local_id, int64_t server_id);
// The poll read the feed to its end: a create still awaiting its reply was not made.
void forget_unanswered_creates(db::Connection& conn);

// What the poll does with one of this PC's own changes in the feed: pass it over (only its id moves
// the position), take it as the create of a row whose reply was lost (now paired), or apply it as
// another PC's create.
enum class OwnCreate { passed_over, paired, to_apply };

// A create of a tag or album made by this PC that this PC has not paired: its reply never came back
// (lost on its way, or the program ended after the server had made it). The row it was sent for,
// remembered while the reply was awaited, is paired with it: whether the row was renamed since or
// not, the create is then not sent again. A create sent again by an earlier version (or whose row is
// not remembered) left the server two: it is applied as another PC's create, so that the row of that
// name holds both, as it does on every other PC. `queued`: the keys of the changes queued here, whose
// links a row that gives way to another does not bring back. Writes inside the caller's transaction.
OwnCreate lost_own_create(db::Connection& conn, const SyncChange& change, const WrittenKeys& queued);

}  // namespace velvio::sync
