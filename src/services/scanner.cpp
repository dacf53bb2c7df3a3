#include "services/scanner.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"
#include "db/browsing_upkeep.h"
#include "db/name_search.h"
#include "db/queries.h"
#include "db/settings.h"
#include "db/sources.h"
#include "image/formats.h"
#include "platform/dir_walker.h"
#include "services/shared_folder.h"
#include "core/error.h"
#include "utils/path_text.h"
#include "utils/utf8.h"
#include "utils/time_text.h"
#include "platform/system.h"

namespace velvio::services {
namespace {

// The system's own folders and those of cloud clients' temporary copies are never catalogued.
bool is_excluded_path(std::string_view path) {
  return path.find("TempParent") != std::string_view::npos || path.find("Temporary Folder") != std::string_view::npos ||
         path.find(".velvio") != std::string_view::npos;
}

// The stored paths of walked entries. The walk never goes through a link, so below the root's
// real path a plain file's stored path is the root's joined with the names walked; only links
// need looking up one by one.
class StoredPaths {
 public:
  explicit StoredPaths(const std::string& root) : root_(root) {
    std::error_code ec;
    const auto real = platform::os().canonical(root, ec);
    if (!ec) real_root_ = utils::path_to_text(real.native());
  }
  std::string for_entry(const platform::WalkEntry& entry) const {
    if (entry.type == platform::EntryType::Symlink || !real_root_ || entry.path.compare(0, root_.size(), root_) != 0) {
      return stored_path_for(entry.path);
    }
    std::string_view rest = std::string_view(entry.path).substr(root_.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return platform::join_path(*real_root_, utils::path_to_text(rest));
  }

 private:
  std::string root_;
  std::optional<std::string> real_root_;  // none: every entry's path is looked up on its own
};

// A full disk or an unwritable or damaged catalogue fails every later row alike: rethrown from a
// handler, it stops the scan instead of becoming one error per file.
void rethrow_storage_failure(const std::exception& e) {
  const auto* error = dynamic_cast<const db::DbError*>(&e);
  if (error && db::is_storage_failure(error->code())) throw;
}

// Per-file error texts, kept with the file's place in the walk: inserts of a batch report theirs
// after later files have been looked at. Each is logged as it happens, so its reason is kept where
// the caller shows only the count.
class FileErrors {
 public:
  void add(uint64_t walk_index, std::string text) {
    log::warn(log::target::kScanner, "{}", text);
    texts_.emplace_back(walk_index, std::move(text));
  }
  std::vector<std::string> in_walk_order() {
    std::stable_sort(texts_.begin(), texts_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(texts_.size());
    for (auto& [index, text] : texts_) out.push_back(std::move(text));
    return out;
  }

 private:
  std::vector<std::pair<uint64_t, std::string>> texts_;
};

// A first add: once a scan's new rows reach kScanSetsBrowsingUpkeepAsideFrom and outnumber the rows
// the catalogue held when it began, the upkeep of the browsing indexes and counts is set aside
// (db/browsing_upkeep.h) and they are built once from the table when the walk ends, which makes each
// new row a fraction of the work. The build reads the whole table, so a scan that adds fewer rows than the catalogue holds
// keeps them up to date row by row, and the build comes as soon as the table holds kSetAsideUpTo
// rows, so that no step of it holds the write lock for long. Each step that ends kHoldAtMost after
// the last pause is followed by a pause of kPause, longer than the busy wait's longest sleep between
// two tries (0.1 s): a writer waiting on another connection gets the lock well within its busy wait.
class BrowsingUpkeep {
 public:
  static constexpr int64_t kSetAsideUpTo = 300000;
  static constexpr std::chrono::milliseconds kHoldAtMost{1000};
  static constexpr std::chrono::milliseconds kPause{150};

  explicit BrowsingUpkeep(db::Connection& conn) : conn_(conn) {
    try {
      rows_before_ = db::count_media_rows_up_to(conn_, kSetAsideUpTo);
    } catch (const std::exception&) {
      let_go("a catalogue whose rows cannot be counted keeps its upkeep; the inserts meet what failed");
      state_ = State::KeptUp;
    }
  }
  BrowsingUpkeep(const BrowsingUpkeep&) = delete;
  BrowsingUpkeep& operator=(const BrowsingUpkeep&) = delete;
  // A scan stopped by a failure still builds what it set aside; what fails now waits for the next start.
  ~BrowsingUpkeep() {
    try {
      build();
    } catch (const std::exception&) {
      let_go("the next start builds whatever is missing");
    }
  }

  // Before a batch goes in; `added` counts the scan's new rows with those of the batch.
  void before_insert(uint64_t added) {
    const auto rows = static_cast<int64_t>(added);
    if (state_ == State::SetAside && rows_before_ + rows >= kSetAsideUpTo) build();
    if (state_ != State::Undecided || rows < static_cast<int64_t>(kScanSetsBrowsingUpkeepAsideFrom)) return;
    state_ = State::KeptUp;
    if (rows < rows_before_ || rows_before_ + rows >= kSetAsideUpTo) return;
    try {
      db::set_aside_browsing_upkeep(conn_);
      state_ = State::SetAside;
    } catch (const std::exception& e) {
      rethrow_storage_failure(e);
      log::warn(log::target::kScanner, "Could not set the browsing indexes aside, the scan keeps them up to date: {}",
                e.what());
    }
  }

  bool set_aside() const { return state_ == State::SetAside; }

  // Builds what was set aside.
  void build() {
    if (state_ != State::SetAside) return;
    state_ = State::KeptUp;
    auto last_pause = platform::os().steady_now();
    db::build_browsing_upkeep(conn_, [&] {
      if (platform::os().steady_now() - last_pause < kHoldAtMost) return;
      platform::os().sleep_for(kPause);
      last_pause = platform::os().steady_now();
    });
  }

 private:
  enum class State { Undecided, SetAside, KeptUp };
  db::Connection& conn_;
  int64_t rows_before_ = 0;  // the media rows when the scan began, up to kSetAsideUpTo
  State state_ = State::Undecided;
};

// New rows wait here and go into the catalogue together, in one short transaction: one commit per
// row costs most of a first scan's time. The walk goes on between batches without holding the
// catalogue's write lock, so other writers get their turn. Each row still succeeds or fails on
// its own; should the transaction itself be lost, the batch is inserted again row by row.
// On a busy machine another connection's write can outlast the busy wait: the transaction takes
// the write lock before its first row, and what found the catalogue only busy is tried again, so
// no file fails for that alone.
class InsertBatch {
 public:
  static constexpr size_t kMaxRows = 1000;
  // Without the browsing indexes a row touches a few pages at the ends of the table and its other
  // indexes, so a larger batch holds the lock no longer and writes those pages fewer times.
  static constexpr size_t kMaxRowsSetAside = 5000;

  explicit InsertBatch(db::Connection& conn) : conn_(conn), upkeep_(conn) {}

  // Whether the file is in the catalogue already or waits in this batch. The checks between two
  // flushes share one read transaction: each check on its own would take and drop the catalogue's
  // read lock, a few system calls per file.
  bool knows(const std::string& stored_path) {
    if (paths_.count(stored_path) > 0) return true;
    if (!reading_ && !conn_.in_transaction()) reading_.emplace(conn_, "BEGIN");
    return db::media_exists(conn_, stored_path);
  }
  bool full() const { return rows_.size() >= (upkeep_.set_aside() ? kMaxRowsSetAside : kMaxRows); }
  void add(uint64_t walk_index, std::string quoted, db::NewMedia media) {
    paths_.insert(media.file_path);
    rows_.push_back(Row{walk_index, std::move(quoted), std::move(media)});
  }

  void flush(ScanResult& result, FileErrors& errors) {
    end_reading();
    if (rows_.empty()) return;
    upkeep_.before_insert(result.files_added + rows_.size());
    std::vector<std::optional<std::string>> failures(rows_.size());
    if (!insert_in_transaction(failures)) {
      for (size_t i = 0; i < rows_.size(); ++i) failures[i] = insert_one(rows_[i]);
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (failures[i]) errors.add(rows_[i].walk_index, std::move(*failures[i]));
      else ++result.files_added;
    }
    rows_.clear();
    paths_.clear();
  }
  // After the last flush.
  void build_browsing_upkeep() { upkeep_.build(); }

 private:
  struct Row {
    uint64_t walk_index;
    std::string quoted;
    db::NewMedia media;
  };

  std::optional<std::string> insert_one(const Row& row) {
    try {
      db::retry_while_busy(db::kBusyAttempts, [&] { return db::insert_media(conn_, row.media); });
      return std::nullopt;
    } catch (const std::exception& e) {
      return failure_text(row, e);
    }
  }
  std::string failure_text(const Row& row, const std::exception& e) {
    rethrow_storage_failure(e);
    return fmt::format("Failed to insert {}: {}", row.quoted, full_message(e));
  }

  // False when nothing of the batch was kept (the transaction could not start, was rolled back by
  // the database, or did not commit).
  bool insert_in_transaction(std::vector<std::optional<std::string>>& failures) {
    try {
      return db::retry_while_busy(db::kBusyAttempts, [&] { return try_transaction(failures); });
    } catch (const std::exception& e) {
      rethrow_storage_failure(e);
      return false;
    }
  }
  // Throws the failure of the transaction's start or commit; a row's failure stays its own.
  bool try_transaction(std::vector<std::optional<std::string>>& failures) {
    db::Transaction transaction(conn_, "BEGIN IMMEDIATE");
    for (size_t i = 0; i < rows_.size(); ++i) {
      try {
        db::insert_media(conn_, rows_[i].media);
        failures[i].reset();
      } catch (const std::exception& e) {
        if (db::only_busy(e)) throw;  // the whole batch again
        failures[i] = failure_text(rows_[i], e);
      }
      if (failures[i] && !conn_.in_transaction()) return false;
    }
    transaction.commit();  // a failed commit rolls back what is left of the transaction
    return true;
  }

  void end_reading() {
    if (!reading_) return;
    try {
      reading_->commit();
    } catch (const std::exception&) {
      let_go("ending a read changes nothing; the transaction is dropped either way");
    }
    reading_.reset();
  }

  db::Connection& conn_;
  BrowsingUpkeep upkeep_;  // left after the read transaction below, which its build must not run in
  std::optional<db::Transaction> reading_;
  std::vector<Row> rows_;
  std::unordered_set<std::string> paths_;
};

}  // namespace

void to_json(Json& j, const ScanResult& r) {
  j = Json::object();
  j["source_id"] = r.source_id;
  j["files_found"] = r.files_found;
  j["files_added"] = r.files_added;
  j["files_skipped"] = r.files_skipped;
  j["errors"] = r.errors;
}

void to_json(Json& j, const ScanProgress& p) {
  j = Json::object();
  j["files_found"] = p.files_found;
  j["files_added"] = p.files_added;
  j["files_skipped"] = p.files_skipped;
  j["current_file"] = p.current_file;
  j["current_folder"] = p.current_folder;
}

void emit_scan_progress(const AppState& app, const ScanProgress& progress) {
  try {
    app.emit(Event::scan_progress, progress);
  } catch (const std::exception&) {
    let_go("a failure to send an event never stops a scan");
  }
}

void emit_scan_complete(const AppState& app, const ScanResult& result) {
  try {
    app.emit(Event::scan_complete, result);
  } catch (const std::exception&) {
    let_go("a failure to send an event never fails a finished scan");
  }
}

bool is_catalogue_candidate(std::string_view path) { return !is_excluded_path(path) && is_supported_media_file(path); }

bool PathsNotText::leave_out(std::string_view path) {
  if (utils::lossy_utf8(path) == path) return false;
  // Bytes, not lossy texts, so that the log line names the folder and the file as they are.
  const std::filesystem::path file{std::string(path)};
  const std::string folder = file.parent_path().native();
  {
    std::lock_guard lock(mutex_);
    if (!folders_logged_.insert(folder).second) return true;
  }
  log::warn(log_target_, "Leaving out the files of {} whose names are not valid UTF-8, such as {}: rename them to add them",
            utils::quoted_path(folder), utils::quoted_path(file.filename().native()));
  return true;
}

bool holds_media(const FileStat& stat) { return stat.regular && stat.size > 0; }

bool is_supported_media_file(std::string_view path) {
  const image::MediaFormat* format = image::format_for_path(path);
  return format && format->catalogued;
}

const char* media_type_for_path(std::string_view path) {
  const image::MediaFormat* format = image::format_for_path(path);
  return format && format->catalogued && format->kind == image::MediaKind::Video ? "video" : "photo";
}

FileStat get_file_stat(const std::string& path) {
  struct stat st {};
  if (platform::os().stat(path.c_str(), &st) != 0) {
    throw Error(fmt::format("Failed to get metadata for: {}", utils::quoted_path(path)),
                {std::error_code(errno, std::generic_category()).message()});
  }
  FileStat out;
  out.size = static_cast<int64_t>(st.st_size);
  out.regular = S_ISREG(st.st_mode);
  if (st.st_mtim.tv_sec >= 0) out.modified = utils::format_utc(st.st_mtim.tv_sec);
  return out;
}

std::string stored_path_for(const std::string& path) {
  // Reading follows a link, so it must lead somewhere; the row keeps the link's own place.
  std::error_code ec;
  platform::os().canonical(path, ec);
  if (ec) throw std::system_error(ec.value(), std::generic_category());
  const std::filesystem::path seen(path);
  const auto folder = platform::os().canonical(seen.parent_path().empty() ? "." : seen.parent_path(), ec);
  if (ec) throw std::system_error(ec.value(), std::generic_category());
  return utils::path_to_text((folder / seen.filename()).native());
}

ScanResult scan_folder(db::Connection& conn, int64_t source_id, const std::string& folder, bool recursive,
                       const AppState& app) {
  struct stat root_stat {};
  if (platform::os().stat(folder.c_str(), &root_stat) != 0) throw Error(fmt::format("Path does not exist: {}", folder));
  if (!S_ISDIR(root_stat.st_mode)) throw Error(fmt::format("Path is not a directory: {}", folder));

  using Clock = std::chrono::steady_clock;
  Clock::time_point last_progress = Clock::now();
  ScanResult result;
  result.source_id = source_id;
  FileErrors errors;
  InsertBatch batch(conn);

  StoredPaths stored_paths(folder);
  const std::optional<std::string> shared_root = db::read_shared_root(conn);
  PathsNotText paths_not_text(log::target::kScanner);
  platform::WalkOptions options;
  if (!recursive) options.max_depth = 1;

  // Walk errors (unreadable folders, vanished entries) are dropped: they are no files.
  platform::walk_directory(folder, options, [&](const platform::WalkEntry& entry) {
    if (entry.type == platform::EntryType::Directory) return;
    if (entry.type == platform::EntryType::Symlink) {
      struct stat target {};
      if (platform::os().stat(entry.path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return;
    }
    if (!is_catalogue_candidate(entry.path) || paths_not_text.leave_out(entry.path)) return;

    std::string file_name = utils::file_name_of(entry.path);
    const uint64_t walk_index = result.files_found++;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress).count() > 99) {
      batch.flush(result, errors);  // so the event's counts are those of the catalogue
      emit_scan_progress(app, ScanProgress{result.files_found, result.files_added, result.files_skipped, file_name,
                                           utils::parent_of(entry.path)});
      last_progress = Clock::now();
    }

    const std::string quoted = utils::quoted_path(entry.path);
    std::string stored;
    try {
      stored = stored_paths.for_entry(entry);
    } catch (const std::system_error& e) {
      errors.add(walk_index, fmt::format("Failed to get absolute path for {}: {}", quoted, e.code().message()));
      return;
    }
    // Only a link can lead out: every other entry's stored path is its real one.
    if (entry.type == platform::EntryType::Symlink && leads_outside_shared_folder(stored, shared_root)) {
      ++result.files_skipped;
      return;
    }

    try {
      if (batch.knows(stored)) {
        ++result.files_skipped;
        return;
      }
    } catch (const std::exception& e) {
      errors.add(walk_index, fmt::format("Database error checking {}: {}", quoted, e.what()));
      return;
    }

    FileStat stat;
    try {
      stat = get_file_stat(entry.path);
    } catch (const Error& e) {
      errors.add(walk_index, fmt::format("Failed to get metadata for {}: {}", quoted, e.what()));
      return;
    }
    if (!holds_media(stat)) {
      log::debug(log::target::kScanner, "Skipping {}: {}", stat.regular ? "0-byte file" : "not a regular file", quoted);
      ++result.files_skipped;
      return;
    }

    batch.add(walk_index, quoted,
              db::NewMedia{source_id, std::move(stored), std::move(file_name), stat.size, std::nullopt,
                           media_type_for_path(entry.path), stat.modified});
    if (batch.full()) batch.flush(result, errors);
  });
  batch.flush(result, errors);
  batch.build_browsing_upkeep();
  try {
    // The new rows go into the name search's index at once, in one bulk insert.
    db::catch_up_name_search_index(conn);
  } catch (const std::exception& e) {
    log::warn(log::target::kScanner, "Could not add the new files to the name search index: {}", e.what());
  }

  emit_scan_progress(app, ScanProgress{result.files_found, result.files_added, result.files_skipped, "", "Complete"});

  result.errors = errors.in_walk_order();
  try {
    db::mark_source_scanned(conn, source_id);
  } catch (const std::exception& e) {
    result.errors.push_back(fmt::format("Failed to update source timestamp: {}", e.what()));
  }
  log::info(log::target::kScanner, "Scanned {}: {} files found, {} new, {} skipped, {} errors", folder,
            result.files_found, result.files_added, result.files_skipped, result.errors.size());
  return result;
}

}  // namespace velvio::services
