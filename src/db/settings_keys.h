#pragma once
// Every key of the settings table that the back end reads or writes, in one place. The texts are
// stored in every catalogue (and some are set by hand or by the installer), so they never change.
namespace velvio::db::setting {

// Sync: "true" while sync runs; the server, the shared folder and this PC's identity there.
inline constexpr const char* kSyncEnabled = "sync_enabled";
inline constexpr const char* kSyncServerUrl = "sync_server_url";
inline constexpr const char* kSyncSharedRoot = "sync_shared_root";
inline constexpr const char* kDeviceUuid = "device_uuid";
inline constexpr const char* kDeviceName = "device_name";
inline constexpr const char* kDeviceRemoteId = "device_remote_id";
// The feed position this PC has applied up to.
inline constexpr const char* kSyncLastChangeId = "sync_last_change_id";
// "true" once the first push has uploaded the library; "false" sends it again.
inline constexpr const char* kSyncInitialPushDone = "sync_initial_push_done";
// "true" once sync was reset here (or the library re-pulled): the PC synced before, and what the
// user changes until it joins again still goes up with the rejoin (db::has_synced).
inline constexpr const char* kSyncWasReset = "sync_was_reset";
// Set before an initial push's first upload and removed when the push is done; it holds the feed
// position of that run's snapshot. A run cut off after its media went up (a crash, an outage, a
// stop) leaves nothing unsynced, yet tags, albums or links may be missing on the server: the next
// run sees the mark and goes through every step again, and ends at the first run's position, since
// what other PCs changed after it is not in this PC's catalogue yet.
inline constexpr const char* kSyncInitialPushStarted = "sync_initial_push_started";
// The mark of a pull that has begun writing and not yet written its links and position: the
// feed position that the first attempt's page 1 was read at ("0" when the page had none).
inline constexpr const char* kSyncPullUnfinished = "sync_pull_unfinished";

// Set in a purge's transaction and deleted once its items' cache files are gone: a purge killed
// between the two leaves it, and services::remove_leftover_cache_files finishes the removal.
inline constexpr const char* kPurgeCacheRemovalPending = "purge_cache_removal_pending";
// The ids (a JSON list) of the batch whose files a deletion from disk is removing: set before the
// batch's first file goes and deleted in the transaction that removes the rows of its files. A
// deletion killed in between leaves it, and services::finish_killed_disk_deletion removes the
// rows of the files that went.
inline constexpr const char* kDiskDeletionPending = "disk_deletion_pending";
// Written once per catalogue after thumbnail failures from before the placeholder were cleared.
inline constexpr const char* kResetFailedForPlaceholder = "reset_failed_for_placeholder_v1";

// Where the ffmpeg download comes from and its SHA-256; without both there is no download.
inline constexpr const char* kFfmpegDownloadUrl = "ffmpeg_download_url";
inline constexpr const char* kFfmpegDownloadSha256 = "ffmpeg_download_sha256";
// Replaces the configured public key of the updater when set.
inline constexpr const char* kUpdaterPubkey = "updater_pubkey";

// Before "{source type}_{source identifier}": a device's last import time (db::last_import_key).
inline constexpr const char* kLastImportPrefix = "last_import_";

}  // namespace velvio::db::setting
