// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { transport } from '../../test/fakeTransport';
import * as api from './index';

const object = { id: 'o1', name: 'a.jpg', object_type: 'file', media_type: null, size: null, date_modified: null, parent_id: null };

// [wrapper call, command, argument object as sent]
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['addSource with a name', () => api.addSource('/p', 'Trip'), 'add_source', { path: '/p', displayName: 'Trip' }],
  ['addSource without a name', () => api.addSource('/p'), 'add_source', { path: '/p' }],
  ['addSource with a null name', () => api.addSource('/p', null), 'add_source', { path: '/p' }],
  ['getSources', () => api.getSources(), 'get_sources', {}],
  [
    'updateSource with every field',
    () => api.updateSource(4, { display_name: 'X', scan_subfolders: false, watch_enabled: true }),
    'update_source',
    { sourceId: 4, displayName: 'X', scanSubfolders: false, watchEnabled: true },
  ],
  ['updateSource with one field', () => api.updateSource(4, { watch_enabled: false }), 'update_source', { sourceId: 4, watchEnabled: false }],
  ['deleteSource', () => api.deleteSource(4), 'delete_source', { sourceId: 4 }],
  ['rescanSource', () => api.rescanSource(4), 'rescan_source', { sourceId: 4 }],
  ['getMediaCount without a source', () => api.getMediaCount(), 'get_media_count', {}],
  ['getMediaPage', () => api.getMediaPage(100, 50), 'get_media_page', { offset: 100, limit: 50 }],
  [
    'getMediaPageFiltered without a media type',
    () => api.getMediaPageFiltered({ offset: 0, limit: 100, sortField: 'date_taken', sortDirection: 'desc' }),
    'get_media_page_filtered',
    { offset: 0, limit: 100, sortField: 'date_taken', sortDirection: 'desc', favoritesOnly: false, missingThumbnail: false },
  ],
  [
    'getMediaPageFiltered with every filter',
    () =>
      api.getMediaPageFiltered({
        offset: 5,
        limit: 10,
        sortField: 'file_size',
        sortDirection: 'asc',
        mediaType: 'video',
        tagId: 7,
        favoritesOnly: true,
        missingThumbnail: true,
        sourceId: 2,
      }),
    'get_media_page_filtered',
    {
      offset: 5,
      limit: 10,
      sortField: 'file_size',
      sortDirection: 'asc',
      mediaType: 'video',
      tagId: 7,
      favoritesOnly: true,
      missingThumbnail: true,
      sourceId: 2,
    },
  ],
  [
    'getMediaPageFiltered with null filters',
    () => api.getMediaPageFiltered({ offset: 0, limit: 1, sortField: 'file_name', sortDirection: 'asc', mediaType: null, tagId: null, sourceId: null }),
    'get_media_page_filtered',
    { offset: 0, limit: 1, sortField: 'file_name', sortDirection: 'asc', favoritesOnly: false, missingThumbnail: false },
  ],
  ['getFilteredMediaCount without filters', () => api.getFilteredMediaCount(), 'get_filtered_media_count', { favoritesOnly: false, missingThumbnail: false }],
  [
    'getFilteredMediaCount with a tag and a source',
    () => api.getFilteredMediaCount({ tagId: 3, sourceId: 9, favoritesOnly: true }),
    'get_filtered_media_count',
    { favoritesOnly: true, tagId: 3, missingThumbnail: false, sourceId: 9 },
  ],
  ['searchMedia', () => api.searchMedia('beach', 0, 100), 'search_media', { query: 'beach', offset: 0, limit: 100, favoritesOnly: false }],
  [
    'searchMedia with type and favourites',
    () => api.searchMedia('beach', 0, 100, 'photo', true),
    'search_media',
    { query: 'beach', offset: 0, limit: 100, mediaType: 'photo', favoritesOnly: true },
  ],
  ['searchMediaCount', () => api.searchMediaCount('x'), 'search_media_count', { query: 'x', favoritesOnly: false }],
  ['getDateAtOffset', () => api.getDateAtOffset(250, 'date_taken', 'desc'), 'get_date_at_offset', { offset: 250, sortField: 'date_taken', sortDirection: 'desc' }],
  ['getMediaDetail', () => api.getMediaDetail(11), 'get_media_detail', { mediaId: 11 }],
  ['setMediaFavorite', () => api.setMediaFavorite(11, true), 'set_media_favorite', { mediaId: 11, isFavorite: true }],
  ['setDateTaken', () => api.setDateTaken(11, '2024-01-02 03:04:05'), 'set_date_taken', { mediaId: 11, dateTaken: '2024-01-02 03:04:05' }],
  ['setBulkFavorite', () => api.setBulkFavorite([1, 2], false), 'set_bulk_favorite', { mediaIds: [1, 2], isFavorite: false }],
  ['getCloudStatus', () => api.getCloudStatus('/a.jpg'), 'get_cloud_status', { filePath: '/a.jpg' }],
  ['downloadCloudFile', () => api.downloadCloudFile('/a.jpg'), 'download_cloud_file', { filePath: '/a.jpg' }],
  ['generateThumbnails', () => api.generateThumbnails(500), 'generate_thumbnails', { batchSize: 500 }],
  ['getThumbnailData', () => api.getThumbnailData(3), 'get_thumbnail_data', { mediaId: 3 }],
  ['getThumbnailPendingCount', () => api.getThumbnailPendingCount(), 'get_thumbnail_pending_count', {}],
  ['resetVideoThumbnailFailures', () => api.resetVideoThumbnailFailures(), 'reset_video_thumbnail_failures', {}],
  ['regenerateSelectedThumbnails', () => api.regenerateSelectedThumbnails([4]), 'regenerate_selected_thumbnails', { mediaIds: [4] }],
  ['getPreviewPath', () => api.getPreviewPath(3), 'get_preview_path_cmd', { mediaId: 3 }],
  ['cleanupOrphanedThumbnails', () => api.cleanupOrphanedThumbnails(), 'cleanup_orphaned_thumbnails', {}],
  ['diagnoseMissingThumbnails', () => api.diagnoseMissingThumbnails(20), 'diagnose_missing_thumbnails', { sampleLimit: 20 }],
  ['computePhashes', () => api.computePhashes(200), 'compute_phashes', { batchSize: 200 }],
  ['computePhashes without a batch size', () => api.computePhashes(), 'compute_phashes', {}],
  ['findDuplicates', () => api.findDuplicates(8), 'find_duplicates', { threshold: 8 }],
  ['setDuplicateKeeper', () => api.setDuplicateKeeper(2, 9), 'set_duplicate_keeper', { groupId: 2, mediaId: 9 }],
  ['autoResolveDuplicates', () => api.autoResolveDuplicates(true), 'auto_resolve_duplicates', { removeNonKeepers: true }],
  ['createAlbum without a description', () => api.createAlbum('Trip'), 'create_album', { name: 'Trip' }],
  ['createAlbum with a description', () => api.createAlbum('Trip', 'Summer'), 'create_album', { name: 'Trip', description: 'Summer' }],
  ['addToAlbum', () => api.addToAlbum(3, [1, 2]), 'add_to_album', { albumId: 3, mediaIds: [1, 2] }],
  ['getAlbumMedia', () => api.getAlbumMedia(3, 0, 1), 'get_album_media', { albumId: 3, offset: 0, limit: 1 }],
  ['createTag', () => api.createTag({ name: 'red', color: '#f00' }), 'create_tag', { tag: { name: 'red', color: '#f00' } }],
  ['updateTag', () => api.updateTag(5, { color: '' }), 'update_tag', { tagId: 5, updates: { color: '' } }],
  ['searchTags', () => api.searchTags('re', 10), 'search_tags', { query: 're', limit: 10 }],
  ['addTagsToMediaBulk', () => api.addTagsToMediaBulk([1, 2, 3], [5]), 'add_tags_to_media_bulk', { mediaIds: [1, 2, 3], tagIds: [5] }],
  ['deleteMediaItems', () => api.deleteMediaItems([1]), 'delete_media_items', { mediaIds: [1] }],
  ['getTrashedMedia', () => api.getTrashedMedia(0, 50), 'get_trashed_media', { offset: 0, limit: 50 }],
  ['deleteFromDisk', () => api.deleteFromDisk([1]), 'delete_from_disk', { mediaIds: [1] }],
  [
    'exportMedia with its options record',
    () => api.exportMedia([1], { destination: '/out', resize: 1024, strip_metadata: true }),
    'export_media',
    { mediaIds: [1], options: { destination: '/out', resize: 1024, strip_metadata: true } },
  ],
  ['saveEdits', () => api.saveEdits(1, '{"version":1}'), 'save_edits', { mediaId: 1, editsJson: '{"version":1}' }],
  ['createSlideshow', () => api.createSlideshow({ name: 'S', folders: ['/a'] }), 'create_slideshow', { profile: { name: 'S', folders: ['/a'] } }],
  ['updateSlideshow', () => api.updateSlideshow(2, { shuffle: false }), 'update_slideshow', { id: 2, updates: { shuffle: false } }],
  ['scanSlideshowFolders', () => api.scanSlideshowFolders(['/a'], true), 'scan_slideshow_folders', { folders: ['/a'], includeVideos: true }],
  ['getAlbumSlideshowMedia', () => api.getAlbumSlideshowMedia(3, false), 'get_album_slideshow_media', { albumId: 3, includeVideos: false }],
  ['browseDeviceFolder at the root', () => api.browseDeviceFolder('mtp:1'), 'browse_device_folder', { deviceId: 'mtp:1' }],
  ['browseDeviceFolder in a folder', () => api.browseDeviceFolder('mtp:1', 'f2'), 'browse_device_folder', { deviceId: 'mtp:1', parentId: 'f2' }],
  [
    'importFromDevice without a destination',
    () => api.importFromDevice({ deviceId: 'ios:1', deviceType: 'phone', deviceSerial: 'S1', objects: [object] }),
    'import_from_device',
    { deviceId: 'ios:1', deviceType: 'phone', deviceSerial: 'S1', objects: [object] },
  ],
  ['getDeviceThumbnail', () => api.getDeviceThumbnail('ios:1', 'o1', 160), 'get_device_thumbnail', { deviceId: 'ios:1', objectId: 'o1', size: 160 }],
  ['getLastImportTimestamp', () => api.getLastImportTimestamp('phone', 'S1'), 'get_last_import_timestamp', { deviceType: 'phone', deviceSerial: 'S1' }],
  ['addImportedFilesToLibrary', () => api.addImportedFilesToLibrary('/imp'), 'add_imported_files_to_library', { folderPath: '/imp' }],
  ['startSync', () => api.startSync(), 'start_sync', {}],
  ['getSyncStatus', () => api.getSyncStatus(), 'get_sync_status', {}],
  ['setSharedRoot', () => api.setSharedRoot('/shared'), 'set_shared_root', { path: '/shared' }],
  ['getRemoteSharedRoot', () => api.getRemoteSharedRoot(), 'get_remote_shared_root', {}],
  ['pinSharedFolder', () => api.pinSharedFolder(), 'pin_shared_folder', {}],
];

describe('command wrappers', () => {
  beforeEach(() => {
    transport.reset();
  });

  it.each(cases)('%s', async (_name, run, command, args) => {
    transport.on(command, (sent: Record<string, unknown>) => ({ echoed: sent }));
    // The result is returned unchanged.
    await expect(run()).resolves.toEqual({ echoed: args });
    expect(transport.calls).toEqual([{ command, args }]);
    // Unset optionals are absent, not null, in what goes over the wire.
    expect(JSON.parse(JSON.stringify(transport.calls[0].args))).toEqual(args);
  });

  it('rejects with the back end text unchanged', async () => {
    transport.on('get_tags', () => {
      throw 'Failed to get tags: database is locked';
    });
    await expect(api.getTags()).rejects.toStrictEqual(new api.CommandError('Failed to get tags: database is locked'));
    await expect(api.getAlbums()).rejects.toStrictEqual(new api.CommandError('Command get_albums not found'));
  });
});

describe('runUntilEvent', () => {
  beforeEach(() => transport.reset());

  it('takes a completion that arrives before the command has answered', async () => {
    transport.on('generate_thumbnails', () => {
      transport.emit('thumbnail-complete', { total: 2, generated: 2, failed: 0, skipped_cloud: 0, errors: [] });
      return null;
    });
    const summary = await api.runUntilEvent('thumbnail-complete', () => api.generateThumbnails(500));
    expect(summary.generated).toBe(2);
    expect(transport.listeners.get('thumbnail-complete')?.size).toBe(0);
  });

  it('takes a completion that arrives after the answer', async () => {
    transport.on('find_duplicates', () => null);
    const done = api.runUntilEvent('duplicate-scan-complete', () => api.findDuplicates(5));
    await vi.waitFor(() => expect(transport.callsOf('find_duplicates')).toHaveLength(1));
    transport.emit('duplicate-scan-complete', { groups: 3 });
    await expect(done).resolves.toEqual({ groups: 3 });
  });

  it('rejects with the command error and drops the subscription', async () => {
    transport.on('generate_thumbnails', () => {
      throw 'Media processing already in progress';
    });
    await expect(api.runUntilEvent('thumbnail-complete', () => api.generateThumbnails(500))).rejects.toStrictEqual(
      new api.CommandError('Media processing already in progress'),
    );
    expect(transport.listeners.get('thumbnail-complete')?.size).toBe(0);
  });
});

describe('framework calls', () => {
  beforeEach(() => transport.reset());

  it('picks one folder with the title given', async () => {
    transport.on('dialog:open', () => '/home/u/Pictures');
    await expect(api.pickFolder('Select a folder to add to library')).resolves.toBe('/home/u/Pictures');
    expect(transport.callsOf('dialog:open')).toEqual([
      { directory: true, multiple: false, title: 'Select a folder to add to library' },
    ]);
  });

  it('answers null when the picker is cancelled', async () => {
    transport.on('dialog:open', () => null);
    await expect(api.pickFolder('Select destination folder')).resolves.toBeNull();
  });

  it('runs the updater download on a channel of its own and hands on its events', async () => {
    transport.on('updater:download_and_install', (args: Record<string, unknown>) => {
      const channel = args.channel as string;
      transport.emit(channel, { event: 'Started', data: { contentLength: 10 } });
      transport.emit(channel, { event: 'Progress', data: { chunkLength: 10 } });
      transport.emit(channel, { event: 'Finished' });
      return null;
    });
    const seen: string[] = [];
    await api.updaterDownloadAndInstall((e) => seen.push(e.event));
    expect(seen).toEqual(['Started', 'Progress', 'Finished']);
    const channel = transport.callsOf('updater:download_and_install')[0].channel as string;
    expect(channel).toMatch(/^updater-download-/);
    expect(transport.listeners.get(channel)?.size).toBe(0);
  });
});
