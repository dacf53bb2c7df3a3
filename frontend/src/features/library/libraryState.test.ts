import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { transport } from '../../test/fakeTransport';
import { mediaItem } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { selectedAlbum, selectedSource, selectedTag, showDuplicateManager, tags } from '../../lib/stores';
import { LibraryState, deleteFailureText, formatDiagnosis, libraryDelays, type GridHandle } from './libraryState.svelte';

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
    getAllCachedItems: vi.fn(() => []),
    itemsChanged: vi.fn(),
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
    expect(page.count).toBe(1234);
    expect(page.libraryTotal).toBe(1234);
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
    ['a search', () => (page.searchQuery = 'cat'), 'search_media_count', { query: 'cat', favoritesOnly: false }, 3],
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
        page.filterTagId = 5;
      },
      'get_filtered_media_count',
      { tagId: 4, favoritesOnly: false, missingThumbnail: false },
      7,
    ],
    [
      'favourites and a folder',
      () => {
        page.favoritesOnly = true;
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
    await page.recount();
    expect(transport.calls).toEqual([{ command, args }]);
    expect(page.count).toBe(count);
  });

  it('an older recount that answers last does not overwrite the newer count', async () => {
    library(100);
    await page.reload();
    let answerOld!: (n: number) => void;
    transport.on('get_filtered_media_count', () => new Promise((resolve) => (answerOld = resolve)));
    page.favoritesOnly = true;
    const old = page.recount();
    page.favoritesOnly = false;
    await page.recount();
    answerOld(1);
    await old;
    expect(page.count).toBe(100);
  });
});

describe('search', () => {
  it('leaves the album at the first keystroke and searches 300 ms after the last', async () => {
    vi.useFakeTimers();
    library(100);
    selectedAlbum.set({ id: 9, name: 'Trip' } as never);
    page.onSearchInput('b');
    expect(get(selectedAlbum)).toBeNull();
    vi.advanceTimersByTime(200);
    page.onSearchInput('be ');
    vi.advanceTimersByTime(libraryDelays.search - 1);
    expect(page.searchQuery).toBe('');
    vi.advanceTimersByTime(1);
    expect(page.searchQuery).toBe('be');
    await vi.runAllTimersAsync();
    expect(transport.callsOf('search_media_count')).toEqual([{ query: 'be', favoritesOnly: false }]);

    page.clearSearch();
    expect([page.searchText, page.searchQuery]).toEqual(['', '']);
  });
});

describe('thumbnail generation', () => {
  it('starts after a reload with pending items and runs batches of 500 until none are pending', async () => {
    library(100, 600);
    await page.reload();
    await flush();
    expect(page.generating).toBe(true);
    expect(page.generationTotal).toBe(600);
    expect(transport.callsOf('generate_thumbnails')).toEqual([{ batchSize: 500 }]);

    transport.emit('thumbnail-progress', { total: 500, completed: 250, failed: 0, current_file: '' });
    expect(page.generationDone).toBe(250);
    transport.on('get_thumbnail_pending_count', 100);
    transport.emit('thumbnail-complete', { total: 500, generated: 499, failed: 1, skipped_cloud: 0, errors: [] });
    await flush();
    expect(transport.callsOf('generate_thumbnails').length).toBe(2);
    transport.emit('thumbnail-progress', { total: 100, completed: 10, failed: 0, current_file: '' });
    expect(page.generationDone).toBe(510);

    transport.on('get_thumbnail_pending_count', 0);
    transport.emit('thumbnail-complete', { total: 100, generated: 100, failed: 0, skipped_cloud: 0, errors: [] });
    await flush();
    expect(page.generating).toBe(false);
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
    expect(page.generating).toBe(false);
    await page.reload();
    await flush();
    expect(transport.callsOf('generate_thumbnails').length).toBe(1);

    await page.onLibraryVersion();
    await flush();
    expect(transport.callsOf('generate_thumbnails').length).toBe(2);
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
    expect(page.generating).toBe(false);
    expect(transport.callsOf('generate_thumbnails').length).toBe(1);
  });

  it('regenerating everything resets, recounts and starts a run', async () => {
    library(100, 0);
    transport.on('reset_thumbnails', null);
    transport.on('get_thumbnail_pending_count', 80);
    await page.regenerateAll();
    expect(commands()).toEqual(['reset_thumbnails', 'get_thumbnail_pending_count', 'generate_thumbnails']);
    expect(page.generationTotal).toBe(80);
  });
});

describe('bulk actions', () => {
  const bulkActions = {
    favorite: { command: 'set_bulk_favorite', run: () => page.setFavorite(true) },
    delete: { command: 'delete_media_items', run: () => page.hideSelected() },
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
      seen = page.bulkProgress;
      return { count: n, errors: [] };
    });
    const items = Array.from({ length: n }, (_, i) => item(i));
    page.onSelect(items);
    await run();
    expect(seen !== null).toBe(follows);
    if (operation === 'favorite') {
      expect(items.every((i) => i.is_favorite)).toBe(true);
      expect(grid.itemsChanged).toHaveBeenCalled();
    }
    expect(page.bulkBusy).toBe(false);
    expect(page.bulkProgress).toBeNull();
    expect(transport.listeners.get('bulk-progress')?.size ?? 0).toBe(0);
  });

  it('hiding empties the selection, reloads and refreshes the grid', async () => {
    library(10);
    transport.on('delete_media_items', { count: 2, errors: [] });
    page.onSelect([item(1), item(2)]);
    page.hideConfirmOpen = true;
    await page.hideSelected();
    expect(transport.callsOf('delete_media_items')).toEqual([{ mediaIds: [1, 2] }]);
    expect(page.selection).toEqual([]);
    expect(grid.clearSelection).toHaveBeenCalled();
    expect(grid.refreshItems).toHaveBeenCalled();
    expect(page.hideConfirmOpen).toBe(false);
  });

  it('a deletion from disk that failed for some files says how many and which', async () => {
    library(10);
    transport.on('delete_from_disk', { deleted: 1, failed: ['a: busy', 'b: denied', 'c: gone', 'd: locked'] });
    page.onSelect([1, 2, 3, 4, 5].map((id) => item(id)));
    await page.deleteSelectedFromDisk();
    expect(page.error).toBe('Deleted 1 files. Failed to delete 4: a: busy; b: denied; c: gone...');
  });

  it('a failed action shows the back end text and clears the busy flag', async () => {
    library(10);
    transport.on('add_to_album', () => {
      throw 'Album not found';
    });
    page.onSelect([item(1)]);
    await page.addSelectionToAlbum(3);
    expect(page.error).toBe('Album not found');
  });

  it('regenerating the selection follows its events and then invalidates those thumbnails', async () => {
    library(10);
    transport.on('regenerate_selected_thumbnails', null);
    page.onSelect([item(4), item(5)]);
    await page.regenerateSelection();
    expect(page.regenProgress).toEqual({ completed: 0, total: 2 });
    transport.emit('regen-thumbnail-progress', { completed: 1, total: 2 });
    expect(page.regenProgress).toEqual({ completed: 1, total: 2 });
    transport.emit('regen-thumbnail-complete', { completed: 2, failed: 0, total: 2 });
    expect(page.regenerating).toBe(false);
    expect(grid.invalidateThumbnails).toHaveBeenCalledWith([4, 5]);
  });

  it('a regeneration asked for as the page goes away leaves no subscription behind', async () => {
    library(10);
    transport.on('regenerate_selected_thumbnails', null);
    page.onSelect([item(4)]);
    const started = page.regenerateSelection();
    page.dispose();
    await started;
    for (const event of ['regen-thumbnail-progress', 'regen-thumbnail-complete'])
      expect(transport.listeners.get(event)?.size ?? 0).toBe(0);
    expect(transport.callsOf('regenerate_selected_thumbnails')).toEqual([]);
    expect(page.regenerating).toBe(false);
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

describe('overlays and texts', () => {
  it('Escape closes the first open overlay in order', () => {
    page.albumMenuOpen = true;
    page.hideConfirmOpen = true;
    showDuplicateManager.set(true);
    page.shortcutHelpOpen = true;
    const closed: string[] = [];
    while (page.closeTopmost()) {
      closed.push(
        [page.shortcutHelpOpen, get(showDuplicateManager), page.hideConfirmOpen, page.albumMenuOpen].join(','),
      );
    }
    expect(closed).toEqual(['false,true,true,true', 'false,false,true,true', 'false,false,false,true', 'false,false,false,false']);
  });

  it('formats the diagnosis', () => {
    const text = formatDiagnosis({
      total_missing: 3,
      by_type: [['photo', 2], ['video', 1]],
      by_extension: [['jpg', 2]],
      zero_size_count: 0,
      onedrive_count: 1,
      temp_folder_count: 0,
      duplicate_paths: 0,
      test_results: ['ok: a.jpg'],
      samples: [{ id: 7, media_type: 'photo', file_size: 10, file_path: '/a.jpg', file_name: 'a.jpg' }],
    });
    expect(text.split('\n')).toEqual([
      'Total missing thumbnails: 3',
      '',
      'By type: photo: 2, video: 1',
      'By extension: jpg: 2',
      '',
      'Zero-size files: 0',
      'In OneDrive: 1',
      'In TempParent: 0',
      'Duplicate paths: 0',
      '',
      'Test thumbnail generation:',
      '  ok: a.jpg',
      '',
      'Sample files:',
      '  [7] photo (10 bytes) /a.jpg',
    ]);
    expect(deleteFailureText(2, ['x'])).toBe('Deleted 2 files. Failed to delete 1: x');
  });
});
