// The records that commands return and receive, with the back end's snake_case field names.
// Optional values arrive as null.

export interface Source {
  id: number;
  path: string;
  source_type: string;
  display_name: string | null;
  is_active: boolean;
  last_scanned_at: string | null;
  created_at: string;
  scan_subfolders: boolean;
  watch_enabled: boolean;
  item_count: number;
}

/** The fields of a source that `editSource` may change; each one is sent only when present. */
export interface SourceUpdate {
  display_name?: string;
  scan_subfolders?: boolean;
  watch_enabled?: boolean;
}

export interface ScanResult {
  source_id: number;
  files_found: number;
  files_added: number;
  files_skipped: number;
  errors: string[];
}

export type MediaType = 'photo' | 'video';
export type SortField = 'date_imported' | 'date_taken' | 'file_name' | 'file_size';
export type SortDirection = 'asc' | 'desc';

/** One month of the library: its items' count and its label ("December 2026"). */
export interface DateGroup {
  year: number;
  month: number;
  count: number;
  label: string;
}

export interface MediaItem {
  id: number;
  file_name: string;
  media_type: MediaType;
  date_taken: string | null;
  date_modified: string | null;
  date_imported: string;
  is_favorite: boolean;
  relative_path: string | null;
  sync_status: 'shared' | 'local' | null;
  /** The saved edit record; absent when the item has none. */
  edits_json?: string | null;
}

export interface MediaDetail {
  id: number;
  file_path: string;
  file_name: string;
  file_size: number;
  media_type: MediaType;
  width: number | null;
  height: number | null;
  duration_seconds: number | null;
  date_taken: string | null;
  date_modified: string | null;
  date_imported: string;
  camera_make: string | null;
  camera_model: string | null;
  lens_model: string | null;
  focal_length: number | null;
  aperture: number | null;
  shutter_speed: string | null;
  iso: number | null;
  gps_latitude: number | null;
  gps_longitude: number | null;
  is_favorite: boolean;
  edits_json: string | null;
  file_exists: boolean;
}

export interface CloudStatus {
  is_cloud: boolean;
  is_available: boolean;
  status: 'Local' | 'CloudOnly' | 'Unknown';
}

export interface BulkResult {
  count: number;
  errors: string[];
}

export interface ThumbnailCleanupResult {
  thumbnails_checked: number;
  thumbnails_deleted: number;
  previews_checked: number;
  previews_deleted: number;
  bytes_freed: number;
}

export interface DiagnosisSample {
  id: number;
  file_path: string;
  file_name: string;
  file_size: number;
  media_type: string;
}

export interface ThumbnailDiagnosis {
  total_missing: number;
  by_type: [string, number][];
  by_extension: [string, number][];
  zero_size_count: number;
  temp_folder_count: number;
  onedrive_count: number;
  duplicate_paths: number;
  samples: DiagnosisSample[];
  test_results: string[];
}

export interface DuplicateStats {
  total_groups: number;
  unresolved_groups: number;
  total_duplicates: number;
  potential_space_savings: number;
}

export interface DuplicateMember {
  group_id: number;
  media_id: number;
  is_keeper: boolean;
  file_path: string;
  file_name: string;
  file_size: number;
  date_taken: string | null;
  is_favorite: boolean;
  has_exif: boolean;
}

export interface DuplicateGroup {
  id: number;
  match_type: string;
  similarity_score: number | null;
  is_resolved: boolean;
  created_at: string;
  members: DuplicateMember[];
}

export interface Album {
  id: number;
  name: string;
  description: string | null;
  cover_media_id: number | null;
  is_smart: boolean;
  item_count: number;
  created_at: string;
  updated_at: string;
}

export interface Tag {
  id: number;
  name: string;
  color: string | null;
  item_count: number;
  created_at: string;
}

export interface NewTag {
  name: string;
  color?: string | null;
}

export interface UpdateTag {
  name?: string | null;
  color?: string | null;
}

export interface TrashedMedia {
  id: number;
  file_name: string;
  file_path: string;
  media_type: string;
  date_taken: string | null;
  deleted_at: string | null;
  thumbnail_generated: boolean;
}

export interface DeleteFromDiskResult {
  deleted: number;
  failed: string[];
}

export interface FfmpegStatus {
  available: boolean;
  /** ffmpeg in the application's bin folder, when it is there. */
  path: string | null;
}

export interface VideoProbeResult {
  is_real_video: boolean;
  codec: string | null;
  can_play_native: boolean;
}

export interface CropRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface EditInstructions {
  version: number;
  rotate: number;
  flip_h: boolean;
  flip_v: boolean;
  crop?: CropRegion | null;
  brightness: number;
  contrast: number;
  saturation: number;
  sharpen: number;
}

export interface ExportOptions {
  destination: string;
  resize?: number | null;
  format?: string | null;
  quality?: number | null;
  strip_metadata: boolean;
}

export interface ExportPreview {
  photo_count: number;
  video_count: number;
  total_size: number;
}

export interface SlideshowProfile {
  id: number;
  name: string;
  folders: string[];
  interval_seconds: number;
  transition_type: string;
  shuffle: boolean;
  include_videos: boolean;
  video_mute: boolean;
  created_at: string;
  updated_at: string;
}

export interface NewSlideshowProfile {
  name: string;
  folders: string[];
  interval_seconds?: number | null;
  transition_type?: string | null;
  shuffle?: boolean | null;
  include_videos?: boolean | null;
  video_mute?: boolean | null;
}

export type UpdateSlideshowProfile = Partial<NewSlideshowProfile>;

export interface SlideshowFile {
  path: string;
  file_name: string;
  media_type: string;
  file_size: number;
  modified_at: string | null;
}

export interface DeviceInfo {
  id: string;
  friendly_name: string;
  manufacturer: string | null;
  device_type: 'phone' | 'camera' | 'removable';
  serial_number: string | null;
}

export interface DeviceObject {
  id: string;
  name: string;
  object_type: string;
  media_type: string | null;
  size: number | null;
  date_modified: string | null;
  parent_id: string | null;
}

export interface ImportResult {
  imported: number;
  skipped: number;
  failed: number;
  errors: string[];
  destination_folder: string;
}

export interface SyncStatus {
  running: boolean;
  connected: boolean;
  last_error: string | null;
  last_change_id: number;
  sync_enabled: boolean;
}

export interface SyncStats {
  total_media: number;
  synced_media: number;
  synced_tags: number;
  synced_albums: number;
  /** Queued local changes not sent to the server yet. */
  unsent_changes: number;
}
