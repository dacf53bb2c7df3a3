// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { transport } from '../../test/fakeTransport';
import { source } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { libraryVersion, sources } from '../../lib/stores';
import { ADD_FOLDER_TITLE, SidebarState, draggedMediaIds, samePath, sidebarDelays } from './sidebarState.svelte';

const scan = (found: number, added: number) => ({ source_id: 1, files_found: found, files_added: added, files_skipped: 0, errors: [] });

let banners: unknown[];
let sidebar: SidebarState;

beforeEach(() => {
  transport.reset();
  banners = [];
  sidebar = new SidebarState((b) => banners.push(b));
  sources.set([source(1, 'D:\\Photos\\2024'), source(2, '/home/me/Pictures')]);
  transport.on('get_sources', get(sources));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  sidebar.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('add folder', () => {
  it.each([
    ['d:/photos/2024', 1],
    ['D:\\PHOTOS\\2024', 1],
    ['/home/me/pictures', 2],
    ['/home/me/Pictures/2024', null],
  ])('picking %s matches source %s', (picked, match) => {
    const found = get(sources).find((s) => samePath(s.path, picked));
    expect(found?.id ?? null).toBe(match);
  });

  it('offers a rescan for a folder the library has, instead of adding it again', async () => {
    transport.on('dialog:open', 'd:/photos/2024');
    await sidebar.addFolder();
    expect(transport.callsOf('dialog:open')).toEqual([{ directory: true, multiple: false, title: ADD_FOLDER_TITLE }]);
    expect(sidebar.alreadyAdded?.source.id).toBe(1);
    expect(transport.callsOf('add_source')).toEqual([]);
  });

  it('adds a new folder without a display name and signals the library', async () => {
    const version = get(libraryVersion);
    transport.on('dialog:open', '/mnt/new');
    transport.on('add_source', scan(3, 3));
    await sidebar.addFolder();
    expect(transport.callsOf('add_source')).toEqual([{ path: '/mnt/new' }]);
    expect(get(libraryVersion)).toBe(version + 1);
  });

  it('does nothing when the picker is cancelled', async () => {
    await sidebar.addFolder();
    expect(transport.calls.map((c) => c.command)).toEqual(['dialog:open']);
  });

  it('"Clear & Rescan" removes the source and adds its stored path again', async () => {
    transport.on('dialog:open', 'D:/Photos/2024');
    transport.on('delete_source', null);
    transport.on('add_source', scan(1, 1));
    await sidebar.addFolder();
    await sidebar.clearAndRescanAlreadyAdded();
    expect(sidebar.alreadyAdded).toBeNull();
    expect(transport.callsOf('delete_source')).toEqual([{ sourceId: 1 }]);
    expect(transport.callsOf('add_source')).toEqual([{ path: 'D:\\Photos\\2024' }]);
  });
});

describe('folder rescan', () => {
  it('shows the progress in the banner, then the result, and hides it 5 seconds later', async () => {
    vi.useFakeTimers();
    let finish!: (v: unknown) => void;
    transport.on('rescan_source', () => new Promise((resolve) => (finish = resolve)));
    const done = sidebar.rescanFolder(1);
    await vi.advanceTimersByTimeAsync(0);
    transport.emit('scan-progress', { files_found: 40, files_added: 2 });
    finish(scan(50, 3));
    await done;
    expect(banners).toEqual([
      { filesFound: 0, filesAdded: 0, complete: false },
      { filesFound: 40, filesAdded: 2, complete: false },
      { filesFound: 50, filesAdded: 3, complete: true },
    ]);
    expect(transport.listeners.get('scan-progress')?.size).toBe(0);
    await vi.advanceTimersByTimeAsync(sidebarDelays.rescanBannerHide);
    expect(banners.at(-1)).toBeNull();
  });

  it('the banner belongs to the latest rescan: an earlier one neither hides it nor shows its result over it', async () => {
    vi.useFakeTimers();
    const finish: ((v: unknown) => void)[] = [];
    transport.on('rescan_source', () => new Promise((resolve) => finish.push(resolve)));
    const first = sidebar.rescanFolder(1);
    await vi.advanceTimersByTimeAsync(0);
    finish[0](scan(10, 1));
    await first;
    await vi.advanceTimersByTimeAsync(3000);
    const second = sidebar.rescanFolder(2);
    await vi.advanceTimersByTimeAsync(sidebarDelays.rescanBannerHide);
    expect(banners.at(-1)).toEqual({ filesFound: 0, filesAdded: 0, complete: false });
    const third = sidebar.rescanFolder(1);
    await vi.advanceTimersByTimeAsync(0);
    finish[1](scan(20, 2));
    await second;
    expect(banners.at(-1)).toEqual({ filesFound: 0, filesAdded: 0, complete: false });
    finish[2](scan(30, 3));
    await third;
    expect(banners.at(-1)).toEqual({ filesFound: 30, filesAdded: 3, complete: true });
    await vi.advanceTimersByTimeAsync(sidebarDelays.rescanBannerHide);
    expect(banners.at(-1)).toBeNull();
  });

  it('removes the banner at once when the rescan fails', async () => {
    transport.on('rescan_source', () => {
      throw 'Source not found';
    });
    await sidebar.rescanFolder(1);
    expect(banners.at(-1)).toBeNull();
    expect(console.error).toHaveBeenCalledWith('Failed to rescan folder:', 'Source not found');
  });
});

describe('drops', () => {
  it.each([
    ['{"type":"media-items","mediaIds":[1,2,3]}', [1, 2, 3]],
    ['{"type":"media-items","mediaIds":[]}', null],
    ['{"type":"files","mediaIds":[1]}', null],
    ['[1,2]', null],
    ['null', null],
  ])('%s carries %j', (data, ids) => {
    expect(draggedMediaIds(data)).toEqual(ids);
  });

  it('three items on a tag make one bulk call with one tag id, and the row shows the success for a second', async () => {
    vi.useFakeTimers();
    transport.on('add_tags_to_media_bulk', { count: 3, errors: [] });
    transport.on('get_tags', []);
    await sidebar.dropOnTag(8, JSON.stringify({ type: 'media-items', mediaIds: [4, 5, 6] }));
    expect(transport.callsOf('add_tags_to_media_bulk')).toEqual([{ mediaIds: [4, 5, 6], tagIds: [8] }]);
    expect(sidebar.tagDropSuccess).toBe(8);
    vi.advanceTimersByTime(sidebarDelays.dropSuccess);
    expect(sidebar.tagDropSuccess).toBeNull();
  });

  it('a file from the desktop dropped on an album changes nothing', async () => {
    await sidebar.dropOnAlbum(2, '');
    await sidebar.dropOnAlbum(2, '{"files":["a.jpg"]}');
    expect(transport.callsOf('add_to_album')).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('Failed to add media to album:', expect.anything());
  });
});

describe('create album', () => {
  it.each([
    ['', false],
    ['   ', false],
    [' Trip ', true],
  ])('the name %j lets Create run: %s', (name, enabled) => {
    sidebar.albumName = name;
    expect(sidebar.canCreateAlbum).toBe(enabled);
  });

  it('creates with the trimmed texts, then closes and empties the fields', async () => {
    transport.on('create_album', 5);
    transport.on('get_albums', []);
    sidebar.createAlbumOpen = true;
    sidebar.albumName = ' Trip ';
    sidebar.albumDescription = '  ';
    await sidebar.createAlbum();
    expect(transport.callsOf('create_album')).toEqual([{ name: 'Trip' }]);
    expect([sidebar.createAlbumOpen, sidebar.albumName, sidebar.albumDescription]).toEqual([false, '', '']);
  });
});
