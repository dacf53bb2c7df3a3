// One wrapper per back-end command that the user interface uses. Each passes its parameters
// under the command's camelCase argument keys and returns the command's result unchanged; a
// failure rejects with the back end's text. Optional arguments left unset (undefined or null)
// are not sent at all, so the back end sees them as none.
import { invoke } from '../framework';
import type {
  Album,
  BulkResult,
  CloudStatus,
  DeleteFromDiskResult,
  DeviceInfo,
  DeviceObject,
  DuplicateGroup,
  DuplicateStats,
  ExportOptions,
  ExportPreview,
  FfmpegStatus,
  ImportResult,
  MediaDetail,
  MediaItem,
  MediaType,
  NewSlideshowProfile,
  NewTag,
  ScanResult,
  SlideshowFile,
  SlideshowProfile,
  SortDirection,
  SortField,
  Source,
  SourceUpdate,
  SyncStats,
  SyncStatus,
  Tag,
  ThumbnailCleanupResult,
  ThumbnailDiagnosis,
  TrashedMedia,
  UpdateSlideshowProfile,
  UpdateTag,
  VideoProbeResult,
} from './types';

/** The argument object without its unset members. */
export function compactArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined && value !== null) out[key] = value;
  }
  return out;
}

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(command, compactArgs(args));
}

// ---- Sources and library browsing -------------------------------------------------------

export const addSource = (path: string, displayName?: string | null) =>
  call<ScanResult>('add_source', { path, displayName });

export const getSources = () => call<Source[]>('get_sources');

/** Sends each present field of `fields` under its camelCase key. */
export const updateSource = (sourceId: number, fields: SourceUpdate) =>
  call<null>('update_source', {
    sourceId,
    displayName: fields.display_name,
    scanSubfolders: fields.scan_subfolders,
    watchEnabled: fields.watch_enabled,
  });

export const deleteSource = (sourceId: number) => call<null>('delete_source', { sourceId });

export const rescanSource = (sourceId: number) => call<ScanResult>('rescan_source', { sourceId });

export const getMediaCount = (sourceId?: number | null) => call<number>('get_media_count', { sourceId });

export const getMediaPage = (offset: number, limit: number) =>
  call<MediaItem[]>('get_media_page', { offset, limit });

/** The filters of the filtered page and count; unset ones are not sent. */
export interface MediaFilter {
  mediaType?: MediaType | null;
  tagId?: number | null;
  favoritesOnly?: boolean;
  missingThumbnail?: boolean;
  sourceId?: number | null;
}

export interface FilteredPageRequest extends MediaFilter {
  offset: number;
  limit: number;
  sortField: SortField;
  sortDirection: SortDirection;
}

export const getMediaPageFiltered = (request: FilteredPageRequest) =>
  call<MediaItem[]>('get_media_page_filtered', {
    offset: request.offset,
    limit: request.limit,
    sortField: request.sortField,
    sortDirection: request.sortDirection,
    mediaType: request.mediaType,
    tagId: request.tagId,
    favoritesOnly: request.favoritesOnly ?? false,
    missingThumbnail: request.missingThumbnail ?? false,
    sourceId: request.sourceId,
  });

export const getFilteredMediaCount = (filter: MediaFilter = {}) =>
  call<number>('get_filtered_media_count', {
    mediaType: filter.mediaType,
    favoritesOnly: filter.favoritesOnly ?? false,
    tagId: filter.tagId,
    missingThumbnail: filter.missingThumbnail ?? false,
    sourceId: filter.sourceId,
  });

export const searchMedia = (
  query: string,
  offset: number,
  limit: number,
  mediaType?: MediaType | null,
  favoritesOnly = false,
) => call<MediaItem[]>('search_media', { query, offset, limit, mediaType, favoritesOnly });

export const searchMediaCount = (query: string, mediaType?: MediaType | null, favoritesOnly = false) =>
  call<number>('search_media_count', { query, mediaType, favoritesOnly });

export const getDateAtOffset = (offset: number, sortField: SortField, sortDirection: SortDirection) =>
  call<string | null>('get_date_at_offset', { offset, sortField, sortDirection });

export const getMediaDetail = (mediaId: number) => call<MediaDetail>('get_media_detail', { mediaId });

export const setMediaFavorite = (mediaId: number, isFavorite: boolean) =>
  call<null>('set_media_favorite', { mediaId, isFavorite });

export const setDateTaken = (mediaId: number, dateTaken: string) =>
  call<null>('set_date_taken', { mediaId, dateTaken });

export const setBulkFavorite = (mediaIds: number[], isFavorite: boolean) =>
  call<BulkResult>('set_bulk_favorite', { mediaIds, isFavorite });

export const getCloudStatus = (filePath: string) => call<CloudStatus>('get_cloud_status', { filePath });

export const downloadCloudFile = (filePath: string) => call<boolean>('download_cloud_file', { filePath });

// ---- Thumbnails, previews, metadata and maintenance -------------------------------------

export const generateThumbnails = (batchSize: number) => call<null>('generate_thumbnails', { batchSize });

/** A "data:image/jpeg;base64,..." text, usable directly as an image source. */
export const getThumbnailData = (mediaId: number) => call<string>('get_thumbnail_data', { mediaId });

export const getThumbnailPendingCount = () => call<number>('get_thumbnail_pending_count');

export const resetThumbnails = () => call<null>('reset_thumbnails');

export const resetVideoThumbnailFailures = () => call<null>('reset_video_thumbnail_failures');

export const regenerateSelectedThumbnails = (mediaIds: number[]) =>
  call<null>('regenerate_selected_thumbnails', { mediaIds });

export const ensurePreview = (mediaId: number) => call<string>('ensure_preview', { mediaId });

export const getPreviewPath = (mediaId: number) => call<string>('get_preview_path_cmd', { mediaId });

export const extractExifMetadata = (mediaId: number) => call<null>('extract_exif_metadata', { mediaId });

export const getGpsPendingCount = () => call<number>('get_gps_pending_count');

export const cleanupOrphanedThumbnails = () => call<ThumbnailCleanupResult>('cleanup_orphaned_thumbnails');

export const diagnoseMissingThumbnails = (sampleLimit: number) =>
  call<ThumbnailDiagnosis>('diagnose_missing_thumbnails', { sampleLimit });

// ---- Duplicates --------------------------------------------------------------------------

export const computePhashes = (batchSize: number) => call<null>('compute_phashes', { batchSize });

export const getPhashPendingCount = () => call<number>('get_phash_pending_count');

export const findDuplicates = (threshold: number) => call<null>('find_duplicates', { threshold });

export const getDuplicateStats = () => call<DuplicateStats>('get_duplicate_stats');

export const getDuplicateGroups = () => call<DuplicateGroup[]>('get_duplicate_groups');

export const setDuplicateKeeper = (groupId: number, mediaId: number) =>
  call<null>('set_duplicate_keeper', { groupId, mediaId });

export const resolveDuplicateGroup = (groupId: number) => call<null>('resolve_duplicate_group', { groupId });

export const autoResolveDuplicates = (removeNonKeepers: boolean) =>
  call<BulkResult>('auto_resolve_duplicates', { removeNonKeepers });

export const clearDuplicateGroups = () => call<null>('clear_duplicate_groups');

// ---- Albums and tags -----------------------------------------------------------------------

export const createAlbum = (name: string, description?: string | null) =>
  call<number>('create_album', { name, description });

export const deleteAlbum = (albumId: number) => call<null>('delete_album', { albumId });

export const getAlbums = () => call<Album[]>('get_albums');

export const addToAlbum = (albumId: number, mediaIds: number[]) => call<number>('add_to_album', { albumId, mediaIds });

export const getAlbumMedia = (albumId: number, offset: number, limit: number) =>
  call<MediaItem[]>('get_album_media', { albumId, offset, limit });

export const getAlbumMediaCount = (albumId: number) => call<number>('get_album_media_count', { albumId });

/** The tag record goes as it is: `{ name, color }` with snake_case fields. */
export const createTag = (tag: NewTag) => call<number>('create_tag', { tag });

export const updateTag = (tagId: number, updates: UpdateTag) => call<null>('update_tag', { tagId, updates });

export const deleteTag = (tagId: number) => call<null>('delete_tag', { tagId });

export const getTags = () => call<Tag[]>('get_tags');

export const searchTags = (query: string, limit: number) => call<Tag[]>('search_tags', { query, limit });

export const addTagsToMedia = (mediaId: number, tagIds: number[]) =>
  call<null>('add_tags_to_media', { mediaId, tagIds });

export const removeTagsFromMedia = (mediaId: number, tagIds: number[]) =>
  call<null>('remove_tags_from_media', { mediaId, tagIds });

export const getMediaTags = (mediaId: number) => call<Tag[]>('get_media_tags', { mediaId });

export const addTagsToMediaBulk = (mediaIds: number[], tagIds: number[]) =>
  call<BulkResult>('add_tags_to_media_bulk', { mediaIds, tagIds });

// ---- Trash and deletion ------------------------------------------------------------------

/** Moves the items to the trash ("Hide" in the user interface). */
export const deleteMediaItems = (mediaIds: number[]) => call<BulkResult>('delete_media_items', { mediaIds });

export const getTrashCount = () => call<number>('get_trash_count');

export const getTrashedMedia = (offset: number, limit: number) =>
  call<TrashedMedia[]>('get_trashed_media', { offset, limit });

export const restoreMediaItems = (mediaIds: number[]) => call<BulkResult>('restore_media_items', { mediaIds });

export const emptyTrash = () => call<BulkResult>('empty_trash');

export const deleteFromDisk = (mediaIds: number[]) => call<DeleteFromDiskResult>('delete_from_disk', { mediaIds });

// ---- Video, export, editing and printing -----------------------------------------------------

export const checkFfmpeg = () => call<FfmpegStatus>('check_ffmpeg');

export const downloadFfmpeg = () => call<null>('download_ffmpeg');

export const probeVideo = (mediaId: number) => call<VideoProbeResult>('probe_video', { mediaId });

export const probeVideoByPath = (filePath: string) => call<VideoProbeResult>('probe_video_by_path', { filePath });

export const transcodeVideo = (mediaId: number) => call<string>('transcode_video', { mediaId });

export const getTranscodedPath = (mediaId: number) => call<string | null>('get_transcoded_path', { mediaId });

export const exportMedia = (mediaIds: number[], options: ExportOptions) =>
  call<null>('export_media', { mediaIds, options });

export const getExportPreview = (mediaIds: number[]) => call<ExportPreview>('get_export_preview', { mediaIds });

/** `editsJson` is the edit record as JSON text, exactly as the catalogue stores it. */
export const saveEdits = (mediaId: number, editsJson: string) => call<null>('save_edits', { mediaId, editsJson });

export const exportEdited = (mediaId: number) => call<string>('export_edited', { mediaId });

export const printMedia = (mediaId: number) => call<null>('print_media', { mediaId });

// ---- Slideshows ----------------------------------------------------------------------------

export const createSlideshow = (profile: NewSlideshowProfile) => call<number>('create_slideshow', { profile });

export const getSlideshow = (id: number) => call<SlideshowProfile>('get_slideshow', { id });

export const getSlideshows = () => call<SlideshowProfile[]>('get_slideshows');

export const updateSlideshow = (id: number, updates: UpdateSlideshowProfile) =>
  call<null>('update_slideshow', { id, updates });

export const deleteSlideshow = (id: number) => call<null>('delete_slideshow', { id });

export const scanSlideshowFolders = (folders: string[], includeVideos: boolean) =>
  call<SlideshowFile[]>('scan_slideshow_folders', { folders, includeVideos });

/** Fails with "Dialog cancelled" when the user picks nothing. */
export const pickSlideshowFolders = () => call<string[]>('pick_slideshow_folders');

export const getAlbumSlideshowMedia = (albumId: number, includeVideos: boolean) =>
  call<SlideshowFile[]>('get_album_slideshow_media', { albumId, includeVideos });

// ---- Devices -------------------------------------------------------------------------------

export const getConnectedDevices = () => call<DeviceInfo[]>('get_connected_devices');

export const browseDeviceFolder = (deviceId: string, parentId?: string | null) =>
  call<DeviceObject[]>('browse_device_folder', { deviceId, parentId });

export const scanDeviceMedia = (deviceId: string) => call<DeviceObject[]>('scan_device_media', { deviceId });

export interface DeviceImportRequest {
  deviceId: string;
  deviceType: string;
  deviceSerial: string;
  objects: DeviceObject[];
  destinationFolder?: string | null;
}

export const importFromDevice = (request: DeviceImportRequest) =>
  call<ImportResult>('import_from_device', {
    deviceId: request.deviceId,
    deviceType: request.deviceType,
    deviceSerial: request.deviceSerial,
    objects: request.objects,
    destinationFolder: request.destinationFolder,
  });

export const getDeviceImportCount = (deviceType: string, deviceSerial: string) =>
  call<number>('get_device_import_count', { deviceType, deviceSerial });

export const clearDeviceImportHistory = (deviceType: string, deviceSerial: string) =>
  call<null>('clear_device_import_history', { deviceType, deviceSerial });

export const getDeviceThumbnail = (deviceId: string, objectId: string, size: number) =>
  call<string>('get_device_thumbnail', { deviceId, objectId, size });

export const getImportedSourcePaths = (deviceType: string, deviceSerial: string) =>
  call<string[]>('get_imported_source_paths', { deviceType, deviceSerial });

export const getLastImportTimestamp = (deviceType: string, deviceSerial: string) =>
  call<string | null>('get_last_import_timestamp', { deviceType, deviceSerial });

export const addImportedFilesToLibrary = (folderPath: string) =>
  call<ScanResult>('add_imported_files_to_library', { folderPath });

// ---- Sync ----------------------------------------------------------------------------------

export const startSync = () => call<null>('start_sync');

export const stopSync = () => call<null>('stop_sync');

export const resetSyncState = () => call<null>('reset_sync_state');

export const getSyncStatus = () => call<SyncStatus>('get_sync_status');

export const setSharedRoot = (path: string) => call<null>('set_shared_root', { path });

export const getSharedRoot = () => call<string | null>('get_shared_root');

export const getRemoteSharedRoot = () => call<string | null>('get_remote_shared_root');

export const getSyncStats = () => call<SyncStats>('get_sync_stats');

export const pinSharedFolder = () => call<null>('pin_shared_folder');

export const forceRepull = () => call<null>('force_repull');
