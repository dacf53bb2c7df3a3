// @vitest-environment node
import { get, type Writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { transport } from '../../test/fakeTransport';
import { CommandError, type Album, type Source, type Tag } from '../api';
import * as s from './index';
import { notices } from '../notices.svelte';

const source = (id: number, path: string, display_name: string | null = null): Source => ({
  id,
  path,
  source_type: 'local',
  display_name,
  is_active: true,
  last_scanned_at: null,
  created_at: '2024-01-01 00:00:00',
  scan_subfolders: true,
  watch_enabled: false,
  item_count: 0,
});
const album = (id: number, cover_media_id: number | null, item_count: number): Album => ({
  id,
  name: `A${id}`,
  description: null,
  cover_media_id,
  is_smart: false,
  item_count,
  created_at: '',
  updated_at: '',
});
const tag = (id: number, name: string, color: string | null): Tag => ({ id, name, color, item_count: 0, created_at: '' });

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  transport.reset();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  s.sources.set([]);
  s.albums.set([]);
  s.tags.set([]);
  s.albumCovers.set(new Map());
  s.selectedSource.set(null);
  s.selectedAlbum.set(null);
  s.selectedTag.set(null);
  s.syncStatus.set(null);
  s.scanningSourceId.set(null);
});
afterEach(() => errors.mockRestore());

describe('loaders', () => {
  it('loadSources stores the list and flags the load while it runs', async () => {
    let release!: () => void;
    transport.on('get_sources', () => new Promise((r) => (release = () => r([source(1, '/a')]))));
    const done = s.loadSources();
    await vi.waitFor(() => expect(get(s.sourcesLoading)).toBe(true));
    release();
    await done;
    expect(get(s.sources)).toEqual([source(1, '/a')]);
    expect(get(s.sourcesLoading)).toBe(false);
  });

  it.each([
    ['loadSources', () => s.loadSources(), 'get_sources', s.sources, s.sourcesLoading, 'Failed to load sources:'],
    ['loadAlbums', () => s.loadAlbums(), 'get_albums', s.albums, s.albumsLoading, 'Failed to load albums:'],
    ['loadTags', () => s.loadTags(), 'get_tags', s.tags, s.tagsLoading, 'Failed to load tags:'],
  ] as const)('%s keeps the old list on failure and logs it', async (_n, load, command, store, loading, text) => {
    const list = store as unknown as Writable<unknown[]>;
    list.set([{ id: 99 }]);
    await expect(load()).resolves.toBeUndefined();
    expect(transport.callsOf(command)).toHaveLength(1);
    expect(get(list)).toEqual([{ id: 99 }]);
    expect(get(loading)).toBe(false);
    expect(errors).toHaveBeenCalledWith(text, `Command ${command} not found`);
  });

  it('loadSyncStatus stores the status, and null after a failure', async () => {
    const status = { running: false, connected: false, last_error: null, last_change_id: 0, sync_enabled: true };
    transport.on('get_sync_status', status);
    await s.loadSyncStatus();
    expect(get(s.syncStatus)).toEqual(status);
    transport.handlers.delete('get_sync_status');
    await s.loadSyncStatus();
    expect(get(s.syncStatus)).toBeNull();
    expect(errors).toHaveBeenCalledWith('Failed to load sync status:', 'Command get_sync_status not found');
  });

  it('loadAlbums loads the covers afterwards, skipping albums without a picture', async () => {
    transport.on('get_albums', [album(1, 10, 3), album(2, null, 2), album(3, null, 0), album(4, 40, 1), album(5, null, 1)]);
    transport.on('get_album_media', ({ albumId }: Record<string, unknown>) => (albumId === 2 ? [{ id: 20 }] : []));
    transport.on('get_thumbnail_data', ({ mediaId }: Record<string, unknown>) => {
      if (mediaId === 40) throw 'Thumbnail not found';
      return `data:image/jpeg;base64,${mediaId}`;
    });
    await s.loadAlbums();
    expect(get(s.albums).map((a) => a.id)).toEqual([1, 2, 3, 4, 5]);
    expect(get(s.albumsLoading)).toBe(false);
    await vi.waitFor(() => expect(get(s.albumCovers).size).toBe(2));
    expect([...get(s.albumCovers)]).toEqual(
      expect.arrayContaining([
        [1, 'data:image/jpeg;base64,10'],
        [2, 'data:image/jpeg;base64,20'],
      ]),
    );
    // The first item of an album without a cover is asked for with offset 0 and limit 1; an
    // empty album is not asked at all.
    expect(transport.callsOf('get_album_media')).toEqual(
      expect.arrayContaining([
        { albumId: 2, offset: 0, limit: 1 },
        { albumId: 5, offset: 0, limit: 1 },
      ]),
    );
    expect(transport.callsOf('get_album_media')).toHaveLength(2);
  });
});

describe('source changes', () => {
  it('addSourceFolder adds, reloads and returns the scan result', async () => {
    const result = { source_id: 1, files_found: 2, files_added: 2, files_skipped: 0, errors: [] };
    transport.on('add_source', result);
    transport.on('get_sources', [source(1, '/p')]);
    await expect(s.addSourceFolder('/p')).resolves.toEqual(result);
    expect(transport.calls.map((c) => c.command)).toEqual(['add_source', 'get_sources']);
    expect(transport.callsOf('add_source')).toEqual([{ path: '/p' }]);
    expect(get(s.sources)).toHaveLength(1);
  });

  it('addSourceFolder passes a failure to its caller without reloading', async () => {
    transport.on('add_source', () => {
      throw 'Source already exists';
    });
    await expect(s.addSourceFolder('/p', 'P')).rejects.toStrictEqual(new CommandError('Source already exists'));
    expect(transport.callsOf('get_sources')).toHaveLength(0);
  });

  it('editSource sends the present fields and reloads', async () => {
    transport.on('update_source', null);
    transport.on('get_sources', []);
    await s.editSource(3, { scan_subfolders: false });
    expect(transport.calls).toEqual([
      { command: 'update_source', args: { sourceId: 3, scanSubfolders: false } },
      { command: 'get_sources', args: {} },
    ]);
  });

  it('removeSource clears the selection only when it is that source', async () => {
    transport.on('delete_source', null);
    transport.on('get_sources', []);
    s.selectedSource.set(source(1, '/a'));
    await s.removeSource(2);
    expect(get(s.selectedSource)?.id).toBe(1);
    await expect(s.removeSource(1)).resolves.toBeNull();
    expect(get(s.selectedSource)).toBeNull();
    expect(transport.callsOf('get_sources')).toHaveLength(2);
  });

  it('rescanSourceFolder names the source while it runs and clears it also on failure', async () => {
    let release!: (v: unknown) => void;
    transport.on('rescan_source', () => new Promise((r) => (release = r)));
    transport.on('get_sources', []);
    const done = s.rescanSourceFolder(4);
    expect(get(s.scanningSourceId)).toBe(4);
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release({ source_id: 4, files_found: 1, files_added: 0, files_skipped: 1, errors: [] });
    await expect(done).resolves.toMatchObject({ files_found: 1 });
    expect(get(s.scanningSourceId)).toBeNull();

    transport.on('rescan_source', () => {
      throw 'Source not found';
    });
    await expect(s.rescanSourceFolder(5)).rejects.toStrictEqual(new CommandError('Source not found'));
    expect(get(s.scanningSourceId)).toBeNull();
  });
});

describe('album and tag changes', () => {
  it('addAlbum returns the new id, or null after logging', async () => {
    transport.on('create_album', 7);
    transport.on('get_albums', []);
    await expect(s.addAlbum('Trip', 'Summer')).resolves.toBe(7);
    expect(transport.callsOf('create_album')).toEqual([{ name: 'Trip', description: 'Summer' }]);
    expect(transport.callsOf('get_albums')).toHaveLength(1);
    transport.on('create_album', () => {
      throw 'Album name cannot be empty';
    });
    const notify = vi.spyOn(notices, 'notify').mockImplementation(() => {});
    await expect(s.addAlbum('')).resolves.toBeNull();
    expect(notify).toHaveBeenCalledWith('Failed to create album: Album name cannot be empty', 'error');
  });

  it('removeAlbum clears the selection only for that album', async () => {
    transport.on('delete_album', null);
    transport.on('get_albums', []);
    s.selectedAlbum.set(album(1, null, 0));
    await expect(s.removeAlbum(2)).resolves.toBe(true);
    expect(get(s.selectedAlbum)?.id).toBe(1);
    await s.removeAlbum(1);
    expect(get(s.selectedAlbum)).toBeNull();
    transport.handlers.delete('delete_album');
    await expect(s.removeAlbum(1)).resolves.toBe(false);
    expect(errors).toHaveBeenCalledWith('Failed to delete album:', 'Command delete_album not found');
  });

  it('addTag sends the name and colour as one record', async () => {
    transport.on('create_tag', 12);
    transport.on('get_tags', []);
    await expect(s.addTag({ name: 'red', color: '#ff0000' })).resolves.toBe(12);
    expect(transport.callsOf('create_tag')).toEqual([{ tag: { name: 'red', color: '#ff0000' } }]);
    transport.handlers.delete('create_tag');
    await expect(s.addTag({ name: 'x' })).resolves.toBeNull();
    expect(errors).toHaveBeenCalledWith('Failed to create tag:', 'Command create_tag not found');
  });

  it.each([
    ['a colour only keeps the name', { color: '#00f' }, { name: 'red', color: '#00f' }],
    ['an empty colour empties it', { color: '' }, { name: 'red', color: '' }],
    ['an empty name keeps the name', { name: '', color: '#0f0' }, { name: 'red', color: '#0f0' }],
    ['a name only keeps the colour', { name: 'blue' }, { name: 'blue', color: '#f00' }],
  ])('editTag with %s', async (_n, updates, expected) => {
    transport.on('update_tag', null);
    transport.on('get_tags', []);
    s.selectedTag.set(tag(5, 'red', '#f00'));
    await expect(s.editTag(5, updates)).resolves.toBe(true);
    expect(transport.callsOf('update_tag')).toEqual([{ tagId: 5, updates }]);
    expect(get(s.selectedTag)).toMatchObject({ id: 5, ...expected });
  });

  it('editTag leaves another selected tag alone and answers false on failure', async () => {
    transport.on('update_tag', null);
    transport.on('get_tags', []);
    s.selectedTag.set(tag(6, 'green', null));
    await s.editTag(5, { name: 'x' });
    expect(get(s.selectedTag)).toEqual(tag(6, 'green', null));
    transport.handlers.delete('update_tag');
    await expect(s.editTag(5, { name: 'x' })).resolves.toBe(false);
    expect(errors).toHaveBeenCalledWith('Failed to update tag:', 'Command update_tag not found');
  });

  it.each([
    ['createTagAndReload', 'create_tag', () => s.createTagAndReload({ name: 'red' })],
    ['updateTagAndReload', 'update_tag', () => s.updateTagAndReload(5, { name: 'red' })],
    ['deleteTagAndReload', 'delete_tag', () => s.deleteTagAndReload(5)],
  ])('%s passes the back end\'s text on without logging it, and keeps the list', async (_name, command, change) => {
    s.tags.set([tag(5, 'blue', null)]);
    transport.on('get_tags', []);
    transport.on(command, () => {
      throw 'Database error: database is locked';
    });
    await expect(change()).rejects.toThrow('Database error: database is locked');
    expect(errors).not.toHaveBeenCalled();
    expect(transport.callsOf('get_tags')).toEqual([]);
    expect(get(s.tags)).toEqual([tag(5, 'blue', null)]);
  });

  it('removeTag clears the selection only for that tag', async () => {
    transport.on('delete_tag', null);
    transport.on('get_tags', []);
    s.selectedTag.set(tag(5, 'red', null));
    await s.removeTag(6);
    expect(get(s.selectedTag)?.id).toBe(5);
    await expect(s.removeTag(5)).resolves.toBe(true);
    expect(get(s.selectedTag)).toBeNull();
  });
});

describe('selection and signals', () => {
  it.each([
    [null, 'D:\\Photos\\2024', '2024'],
    ['', '/home/u/Pictures/Trips', 'Trips'],
    ['Holidays', '/home/u/x', 'Holidays'],
    [null, 'D:\\Photos\\', 'D:\\Photos\\'],
    [null, '/home/u/Pictures/', '/home/u/Pictures/'],
  ])('getSourceDisplayName(%s, %s) is %s', (display_name, path, expected) => {
    expect(s.getSourceDisplayName({ display_name, path })).toBe(expected);
  });

  it('the selection functions set only their own store', () => {
    s.selectSource(source(1, '/a'));
    s.selectAlbum(album(2, null, 0));
    s.selectTag(null);
    expect(get(s.selectedSource)?.id).toBe(1);
    expect(get(s.selectedAlbum)?.id).toBe(2);
    expect(get(s.selectedTag)).toBeNull();
  });

  it('signalLibraryUpdate counts up', () => {
    const before = get(s.libraryVersion);
    s.signalLibraryUpdate();
    s.signalLibraryUpdate();
    expect(get(s.libraryVersion)).toBe(before + 2);
  });
});
