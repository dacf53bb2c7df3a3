#pragma once
// Checks on what the sync server sends before it reaches the catalogue or the disk: a relative
// path is joined onto the shared root only when the result stays under the root, and an edit
// record is kept only when it is one that `save_edits` would accept. A hostile or broken server
// must not make rows, thumbnails or later deletions point outside the root, nor store edit texts
// that the renderer refuses, nor dates that the library's views cannot read. Stateless; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/sync_bookkeeping.h"

namespace velvio::sync {

// The folder under which pulled files lie: the stored shared root with "\" turned into "/" and one
// trailing "/". None when the root is not an absolute path.
std::optional<std::string> shared_root_folder(std::string_view shared_root);

// At most the first 500 bytes of a text the server sent, cut between characters, followed by
// "… [cut, N bytes in all]" when it was longer: what goes into failure texts and the log, which
// are kept as the last error and sent with the sync-error event. An error page may run to megabytes.
std::string server_text(std::string_view text);

// The local path of a server's relative path under the shared root, or none when the relative path
// is refused: after "\" is turned into "/" it may hold no "." or ".." segment, no NUL or other
// control character and no ":" (no drive prefix), and the joined path must lie lexically inside
// the root. The join is plain concatenation onto shared_root_folder(), so a leading "/" gives a
// doubled separator and never replaces the root.
std::optional<std::string> join_under_shared_root(std::string_view shared_root, std::string_view relative_path);

// The edit record's text as it is stored: a JSON text is checked as it stands, any other value as
// its compact JSON text. None (with a warning naming `what`) when the strict edit reader refuses it.
std::optional<std::string> checked_edits_text(const Json& value, std::string_view what);

// The date when the catalogue can read it (the rule that dates read from EXIF and dates set by
// hand follow: db::is_readable_date), else none.
std::optional<std::string> readable_date(const std::optional<std::string>& date);

// The dates of a media row made from server values: a date taken or modified that cannot be read
// is dropped, and a missing or unreadable import date becomes the time of the pull (UTC, as the
// catalogue writes import dates), since the grid and the search read every row's import date.
void check_synced_dates(db::SyncedMediaValues& values);

}  // namespace velvio::sync
