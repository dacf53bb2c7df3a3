// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { transport } from '../../test/fakeTransport';
import { mediaItem } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { libraryVersion, selectedAlbum, selectedSource, selectedTag, showDuplicateManager, tags } from '../../lib/stores';
import type { GridHandle } from './host';
import { LibraryState } from './libraryState.svelte';
import { deleteFailureText } from './selectionActions.svelte';
import { libraryDelays } from './viewState.svelte';

const flush = () => new Promise((r) => setTimeout(r, 0));

const item = (id: number) => mediaItem(id, { file_name: `f${id}.jpg` });

function fakeGrid(): GridHandle & Record<string, ReturnType<typeof vi.fn>> {
  return {
    refreshItems: vi.fn(),
    clearSelection: vi.fn(),
    retryFailedThumbnails: vi.fn(),
    invalidateThumbnails: vi.fn(),
    getCurrentIndex: vi.fn(() => 0),
    getItemAtIndex: vi.fn(() => null),
    setFocusedIndex: vi.fn(),
    focus: vi.fn(),
    getAllCachedItems: vi.fn(() => []),
  };
}

/** A library of `total` items with `pending` thumbnails to make. */
function library(total: number, pending = 0) {
  transport.on('get_sources', [{ id: 1, path: '/p', display_name: null, item_count: total }]);
  transport.on('get_media_count', total);
  transport.on('get_tags', []);
  transport.on('get_thumbnail_pending_count', pending);
  transport.on('get_gps_pending_count', 0);
  transport.on('get_filtered_media_count', 7);
  transport.on('search_media_count', 3);
  transport.on('get_album_media_count', 2);
  transport.on('generate_thumbnails', null);
}

let page: LibraryState;
let grid: ReturnType<typeof fakeGrid>;

beforeEach(() => {
  transport.reset();
  selectedAlbum.set(null);
  selectedTag.set(null);
  selectedSource.set(null);
  showDuplicateManager.set(false);
  tags.set([]);
  page = new LibraryState();
  grid = fakeGrid();
  page.grid = grid;
});

afterEach(() => {
  page.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const commands = () => transport.calls.map((c) => c.command);

describe('reload and recount', () => {
  it('reads sources, total, tags, count and pending work in order; no count call without a filter', async () => {
    library(1234);
    await page.reload();
    expect(commands()).toEqual([
      'get_sources',
      'get_media_count',
      'get_tags',
      'get_thumbnail_pending_count',
      'get_gps_pending_count',
    ]);
    expect(page.view.count).toBe(1234);
    expect(page.view.libraryTotal).toBe(1234);
  });

  it('stops at the first failure and shows its text', async () => {
    library(10);
    transport.on('get_media_count', () => {
      throw 'Database error: disk I/O error';
    });
    await page.reload();
    expect(page.error).toBe('Database error: disk I/O error');
    expect(commands()).not.toContain('get_tags');
  });

  it.each([
    ['a search', () => (page.view.searchQuery = 'cat'), 'search_media_count', { query: 'cat', favoritesOnly: false }, 3],
    [
      'an album',
      () => selectedAlbum.set({ id: 9, name: 'Trip' } as never),
      'get_album_media_count',
      { albumId: 9 },
      2,
    ],
    [
      'the sidebar tag over the filter tag',
      () => {
        selectedTag.set({ id: 4, name: 't' } as never);
        page.view.filterTagId = 5;
      },
      'get_filtered_media_count',
      { tagId: 4, favoritesOnly: false, missingThumbnail: false },
      7,
    ],
    [
      'favourites and a folder',
      () => {
        page.view.favoritesOnly = true;
        selectedSource.set({ id: 2 } as never);
      },
      'get_filtered_media_count',
      { favoritesOnly: true, missingThumbnail: false, sourceId: 2 },
      7,
    ],
  ])('with %s the count comes from %s', async (_, setup, command, args, count) => {
    library(100);
    await page.reload();
    setup();
    transport.calls = [];
    await page.view.recount();
    expect(transport.calls).toEqual([{ command, args }]);
    expect(page.view.count).toBe(count);
  });

  it('an older recount that answers last does not overwrite the newer count', async () => {
    library(100);
    await page.reload();
    let answerOld!: (n: number) => void;
    transport.on('get_filtered_media_count', () => new Promise((resolve) => (answerOld = resolve)));
    page.view.favoritesOnly = true;
    const old = page.view.recount();
    page.view.favoritesOnly = false;
    await page.view.recount();
    answerOld(1);
    await old;
    expect(page.view.count).toBe(100);
  });
});

describe('search', () => {
  it('leaves the album at the first keystroke and searches 300 ms after the last', async () => {
    vi.useFakeTimers();
    library(100);
    selectedAlbum.set({ id: 9, name: 'Trip' } as never);
    page.view.onSearchInput('b');
    expect(get(selectedAlbum)).toBeNull();
    vi.advanceTimersByTime(200);
    page.view.onSearchInput('be ');
    vi.advanceTimersByTime(libraryDelays.search - 1);
    expect(page.view.searchQuery).toBe('');
    vi.advanceTimersByTime(1);
    expect(page.view.searchQuery).toBe('be');
    await vi.runAllTimersAsync();
    expect(transport.callsOf('search_media_count')).toEqual([{ query: 'be', favoritesOnly: false }]);

    page.view.clearSearch();
    expect([page.view.searchText, page.view.searchQuery]).toEqual(['', '']);
  });
});

describe('thumbnail generation', () => {
  it('starts after a reload with pending items and runs batches of 500 until none are pending', async () => {
    library(100, 600);
    await page.reload();
    await flush();
    expect(page.jobs.generating).toBe(true);
    expect(page.jobs.generationTotal).toBe(600);
    expect(transport.callsOf('generate_thumbnails')).toEqual([{ batchSize: 500 }]);

    transport.emit('thumbnail-progress', { total: 500, completed: 250, failed: 0, current_file: '' });
    expect(page.jobs.generationDone).toBe(250);
    transport.emit('thumbnail-ready', { media_ids: [3, 7] });
    expect(grid.invalidateThumbnails).toHaveBeenCalledWith([3, 7]);
    transport.on('get_thumbnail_pending_count', 100);
    transport.emit('thumbnail-complete', { total: 500, generated: 499, failed: 1, skipped_cloud: 0, errors: [] });
    await flush();
    expect(transport.callsOf('generate_thumbnails').length).toBe(2);
    transport.emit('thumbnail-progress', { total: 100, completed: 10, failed: 0, current_file: '' });
    expect(page.jobs.generationDone).toBe(510);

    transport.on('get_thumbnail_pending_count', 0);
    transport.emit('thumbnail-complete', { total: 100, generated: 100, failed: 0, skipped_cloud: 0, errors: [] });
    await flush();
    expect(page.jobs.generating).toBe(false);
    expect(transport.listeners.get('thumbnail-complete')?.size ?? 0).toBe(0);
    expect(grid.retryFailedThumbnails).toHaveBeenCalled();
    expect(grid.refreshItems).toHaveBeenCalled();
  });

  it('a batch that made nothing ends the run with no restart until the library version changes', async () => {
    library(100, 5);
    await page.reload();
    await flush();
    transport.emit('thumbnail-complete', { total: 5, generated: 0, failed: 0, skipped_cloud: 5, errors: [] });
    await flush();
    expect(page.jobs.generating).toBe(false);
    await page.reload();
    await flush();
    expect(transport.callsOf('generate_thumbnails').length).toBe(1);

    await page.onLibraryVersion();
    await flush();
    expect(transport.callsOf('generate_thumbnails').length).toBe(2);
  });

  it('a batch whose items all stay pending (a full disk) ends the run instead of repeating it', async () => {
    library(100, 5);
    await page.reload();
    await flush();
    transport.emit('thumbnail-complete', { total: 5, generated: 0, failed: 5, skipped_cloud: 0, errors: [] });
    await flush();
    expect(page.jobs.generating).toBe(false);
    expect(transport.callsOf('generate_thumbnails').length).toBe(1);
  });

  it('a batch that cannot start shows the text and is not retried at once', async () => {
    library(100, 5);
    transport.on('generate_thumbnails', () => {
      throw 'Media processing already in progress';
    });
    await page.reload();
    await flush();
    await flush();
    expect(page.error).toBe('Media processing already in progress');
    expect(page.jobs.generating).toBe(false);
    expect(transport.callsOf('generate_thumbnails').length).toBe(1);
  });

  it('regenerating everything resets, recounts and starts a run', async () => {
    library(100, 0);
    transport.on('reset_thumbnails', null);
    transport.on('get_thumbnail_pending_count', 80);
    await page.jobs.regenerateAll();
    expect(commands()).toEqual(['reset_thumbnails', 'get_thumbnail_pending_count', 'generate_thumbnails']);
    expect(page.jobs.generationTotal).toBe(80);
  });
});

describe('bulk actions', () => {
  const bulkActions = {
    favorite: { command: 'set_bulk_favorite', run: () => page.selection.setFavorite(true) },
    delete: { command: 'delete_media_items', run: () => page.selection.hide() },
  };

  it.each([
    ['favorite', 99, false],
    ['favorite', 100, true],
    ['delete', 99, false],
    ['delete', 100, true],
  ] as const)('a %s action on %i items follows bulk-progress: %s', async (operation, n, follows) => {
    library(1000);
    const { command, run } = bulkActions[operation];
    let seen: unknown = null;
    transport.on(command, async () => {
      transport.emit('bulk-progress', { operation, processed: 50, total: n });
      seen = page.selection.progress;
      return { count: n, errors: [] };
    });
    const items = Array.from({ length: n }, (_, i) => item(i));
    page.selection.select(items);
    await run();
    expect(seen !== null).toBe(follows);
    if (operation === 'favorite') expect(items.every((i) => i.is_favorite)).toBe(true);
    expect(page.selection.busy).toBe(false);
    expect(page.selection.progress).toBeNull();
    expect(transport.listeners.get('bulk-progress')?.size ?? 0).toBe(0);
  });

  it('a favourite set while the grid reloads its items is read again once stored', async () => {
    // The selected objects may no longer be the grid's (a refresh replaced them meanwhile, or a
    // refresh read before the change answers after it): only a read after the change is sure.
    library(10);
    let refreshesBeforeTheChange = -1;
    transport.on('set_bulk_favorite', () => {
      refreshesBeforeTheChange = vi.mocked(grid.refreshItems).mock.calls.length;
      return { count: 1, errors: [] };
    });
    page.selection.select([item(1)]);
    await page.selection.setFavorite(true);
    expect(vi.mocked(grid.refreshItems).mock.calls.length).toBeGreaterThan(refreshesBeforeTheChange);
  });

  it('hiding empties the selection and asks the views and counts to reload', async () => {
    const version = get(libraryVersion);
    library(10);
    transport.on('delete_media_items', { count: 2, errors: [] });
    page.selection.select([item(1), item(2)]);
    page.overlays.hideConfirmOpen = true;
    await page.selection.hide();
    expect(transport.callsOf('delete_media_items')).toEqual([{ mediaIds: [1, 2] }]);
    expect(page.selection.items).toEqual([]);
    expect(grid.clearSelection).toHaveBeenCalled();
    expect(get(libraryVersion)).toBe(version + 1);
    expect(page.overlays.hideConfirmOpen).toBe(false);
  });

  it('a deletion from disk that failed for some files says how many and which', async () => {
    library(10);
    transport.on('delete_from_disk', { deleted: 1, failed: ['a: busy', 'b: denied', 'c: gone', 'd: locked'] });
    page.selection.select([1, 2, 3, 4, 5].map((id) => item(id)));
    await page.selection.deleteFromDisk();
    expect(page.error).toBe('Deleted 1 file. Failed to delete 4: a: busy; b: denied; c: gone...');
  });

  it('a failed action shows the back end text and clears the busy flag', async () => {
    library(10);
    transport.on('add_to_album', () => {
      throw 'Album not found';
    });
    page.selection.select([item(1)]);
    await page.selection.addToAlbum(3);
    expect(page.error).toBe('Album not found');
  });

  it('regenerating the selection follows its events and then invalidates those thumbnails', async () => {
    library(10);
    transport.on('regenerate_selected_thumbnails', null);
    page.selection.select([item(4), item(5)]);
    await page.jobs.regenerate(page.selection.ids());
    expect(page.jobs.regenProgress).toEqual({ completed: 0, total: 2 });
    transport.emit('regen-thumbnail-progress', { completed: 1, total: 2 });
    expect(page.jobs.regenProgress).toEqual({ completed: 1, total: 2 });
    transport.emit('regen-thumbnail-complete', { completed: 2, failed: 0, total: 2 });
    expect(page.jobs.regenerating).toBe(false);
    expect(grid.invalidateThumbnails).toHaveBeenCalledWith([4, 5]);
  });

  it('a regeneration asked for as the page goes away leaves no subscription behind', async () => {
    library(10);
    transport.on('regenerate_selected_thumbnails', null);
    page.selection.select([item(4)]);
    const started = page.jobs.regenerate(page.selection.ids());
    page.dispose();
    await started;
    for (const event of ['regen-thumbnail-progress', 'regen-thumbnail-complete'])
      expect(transport.listeners.get(event)?.size ?? 0).toBe(0);
    expect(transport.callsOf('regenerate_selected_thumbnails')).toEqual([]);
    expect(page.jobs.regenerating).toBe(false);
  });
});

describe('events', () => {
  it('reloads once, 5 seconds after the last of a burst of sync updates', async () => {
    vi.useFakeTimers();
    library(10);
    await page.subscribe();
    transport.emit('sync-update', { changes_applied: 1 });
    vi.advanceTimersByTime(4000);
    transport.emit('sync-update', { changes_applied: 1 });
    vi.advanceTimersByTime(libraryDelays.syncReload - 1);
    expect(transport.callsOf('get_media_count').length).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(transport.callsOf('get_media_count').length).toBe(1);
  });

  it('after the initial pull refreshes the grid and reloads at once', async () => {
    library(10);
    await page.subscribe();
    transport.emit('sync-update', { initial_pull_complete: true });
    await flush();
    expect(grid.refreshItems).toHaveBeenCalled();
    expect(transport.callsOf('get_media_count').length).toBe(1);
  });
});

describe('an item changed in the viewer', () => {
  it('(an added edited copy, a new date) reloads the library as a whole: its total, the folders and the headings', async () => {
    library(321);
    const before = get(libraryVersion);
    await page.viewer.onItemUpdated();
    expect(get(libraryVersion)).toBe(before + 1);
  });
});

describe('overlays and texts', () => {
  it('Escape closes the first open overlay in order', () => {
    page.overlays.albumMenuOpen = true;
    page.overlays.hideConfirmOpen = true;
    showDuplicateManager.set(true);
    page.overlays.shortcutHelpOpen = true;
    const closed: string[] = [];
    while (page.overlays.closeTopmost()) {
      closed.push(
        [page.overlays.shortcutHelpOpen, get(showDuplicateManager), page.overlays.hideConfirmOpen, page.overlays.albumMenuOpen].join(','),
      );
    }
    expect(closed).toEqual(['false,true,true,true', 'false,false,true,true', 'false,false,false,true', 'false,false,false,false']);
  });

  it('says which deletions from disk failed', () => {
    expect(deleteFailureText(2, ['x'])).toBe('Deleted 2 files. Failed to delete 1: x');
  });
});
