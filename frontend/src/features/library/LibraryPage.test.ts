import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { transport } from '../../test/fakeTransport';
import { album, mediaItem, source, tag } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import {
  albums,
  favoritesOnly,
  libraryVersion,
  selectedAlbum,
  selectedSource,
  selectedTag,
  showDuplicateManager,
  showSlideshowSettings,
  tags,
  triggerAddFolder,
} from '../../lib/stores';
import LibraryPage from './LibraryPage.svelte';
import { tagInputDelays } from '../tags/tagInputState.svelte';

const items = (n: number) =>
  Array.from({ length: n }, (_, i) => mediaItem(i + 1, { date_taken: '2024-02-03 10:00:00', is_favorite: i === 0 }));

function library(total: number) {
  transport.on('get_sources', total > 0 ? [source(1, '/pics', { item_count: total })] : []);
  transport.on('get_media_count', total);
  transport.on('get_tags', []);
  transport.on('get_thumbnail_pending_count', 0);
  transport.on('get_gps_pending_count', 0);
  transport.on('get_media_page_filtered', ({ offset }: Record<string, unknown>) => (offset === 0 ? items(total) : []));
  transport.on('get_thumbnail_data', () => {
    throw 'Thumbnail not found';
  });
  transport.on('set_bulk_favorite', { count: 1, errors: [] });
  transport.on('get_filtered_media_count', 1);
}

beforeEach(() => {
  transport.reset();
  for (const store of [selectedAlbum, selectedTag, selectedSource]) store.set(null);
  favoritesOnly.set(false);
  triggerAddFolder.set(false);
  showDuplicateManager.set(false);
  showSlideshowSettings.set(false);
  libraryVersion.set(0);
  albums.set([]);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

const searchDelay = tagInputDelays.search;

afterEach(() => {
  tagInputDelays.search = searchDelay;
  cleanup();
  vi.restoreAllMocks();
});

const cell = (index: number) => document.querySelector(`[data-index="${index}"]`) as HTMLElement;

async function loadedPage(total = 12) {
  library(total);
  render(LibraryPage);
  await waitFor(() => expect(cell(0)?.dataset.loaded).toBe('true'));
}

describe('LibraryPage', () => {
  it('welcomes an empty library and asks the layout for a folder', async () => {
    library(0);
    render(LibraryPage);
    await screen.findByText('Welcome to Velvio');
    await fireEvent.click(screen.getByRole('button', { name: 'Add Folder' }));
    expect(get(triggerAddFolder)).toBe(true);
  });

  it('the month headings\' counts follow every reload of the view, not only a new library version', async () => {
    let counted = 12;
    transport.on('get_date_groups', () => [{ year: 2024, month: 2, count: counted, label: 'February 2024' }]);
    library(12);
    render(LibraryPage);
    await screen.findByText('February 2024 (12)');
    // The thumbnail run read the dates of the pictures: the page reloads its view.
    counted = 13;
    transport.emit('reconcile-complete', { fixed: 1, total: 1 });
    await screen.findByText('February 2024 (13)');
  });

  it('sorted by import date, the month headings have the import months\' counts, the items not loaded yet too', async () => {
    transport.on('get_date_groups', ({ sortField }: Record<string, unknown>) =>
      sortField === 'date_imported' ? [{ year: 2024, month: 4, count: 300, label: 'April 2024' }] : [],
    );
    library(300);
    transport.on('get_media_page', ({ offset }: Record<string, unknown>) => (offset === 0 ? items(12) : []));
    render(LibraryPage);
    await waitFor(() => expect(cell(0)?.dataset.loaded).toBe('true'));
    await fireEvent.change(screen.getByRole('combobox', { name: /Sort by/ }), { target: { value: 'date_imported' } });
    await screen.findByText('April 2024 (300)');
  });

  it('a library of one item says "1 item"', async () => {
    await loadedPage(1);
    expect(screen.getByTestId('view-count').textContent!.trim()).toBe('1 item');
  });

  it('shows the library total and the selection in the header', async () => {
    await loadedPage(1234);
    expect(screen.getByTestId('view-count').textContent!.trim()).toBe(`${(1234).toLocaleString()} items`);
    await fireEvent.click(cell(1));
    expect(screen.getByText('| Selected: IMG_2.jpg')).toBeTruthy();
    await fireEvent.click(cell(3), { shiftKey: true });
    expect(screen.getByText('| 3 items selected')).toBeTruthy();
    expect(screen.getByRole('toolbar', { name: 'Selection actions' }).textContent).toContain('3 selected');
  });

  it('toggles the keyboard help with "?" and closes it with Escape', async () => {
    await loadedPage();
    await fireEvent.keyDown(window, { key: '?' });
    expect(screen.getByRole('dialog', { name: 'Keyboard Shortcuts' })).toBeTruthy();
    await fireEvent.keyDown(window, { key: '?' });
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.keyDown(window, { key: '?' });
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('D shows the duplicate dialog, which loaded with the page; Escape hides it', async () => {
    transport.on('get_duplicate_stats', { total_groups: 0, unresolved_groups: 0, total_duplicates: 0, potential_space_savings: 0 });
    transport.on('get_duplicate_groups', []);
    transport.on('get_phash_pending_count', 4);
    await loadedPage();
    expect(transport.callsOf('get_duplicate_stats')).toHaveLength(1);
    await fireEvent.keyDown(window, { key: 'd' });
    const dialog = await screen.findByRole('dialog', { name: 'Duplicate Detection' });
    await waitFor(() => expect(dialog.textContent).toContain('Compute Hashes (4 pending)'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(get(showDuplicateManager)).toBe(false);
  });

  it('an opened item shows in the viewer; the arrows step through the grid, F favourites it, and once closed the keys work again', async () => {
    const detail = (id: number) => ({
      id, file_path: `/pics/IMG_${id}.jpg`, file_name: `IMG_${id}.jpg`, file_size: 2048, media_type: 'photo', width: 40, height: 30,
      duration_seconds: null, date_taken: null, date_modified: null, date_imported: '2024-04-01 10:00:00', camera_make: null,
      camera_model: null, lens_model: null, focal_length: null, aperture: null, shutter_speed: null, iso: null, gps_latitude: null,
      gps_longitude: null, is_favorite: false, edits_json: null, file_exists: true,
    });
    transport.on('get_media_detail', ({ mediaId }: Record<string, unknown>) => detail(mediaId as number));
    transport.on('get_media_tags', []);
    transport.on('get_preview_path_cmd', ({ mediaId }: Record<string, unknown>) => `/cache/${mediaId}.jpg`);
    await loadedPage();
    await fireEvent.click(cell(1));
    await fireEvent.dblClick(cell(1));
    await screen.findByRole('dialog', { name: 'IMG_2.jpg' });
    await fireEvent.keyDown(window, { key: 'p' });
    expect(get(showSlideshowSettings)).toBe(false);
    await fireEvent.keyDown(window, { key: 'ArrowRight' });
    await screen.findByRole('dialog', { name: 'IMG_3.jpg' });
    await fireEvent.keyDown(window, { key: 'ArrowLeft' });
    await fireEvent.keyDown(window, { key: 'ArrowLeft' });
    await screen.findByRole('dialog', { name: 'IMG_1.jpg' });
    expect(screen.queryByRole('button', { name: 'Previous image' })).toBeNull();
    await fireEvent.keyDown(window, { key: 'f' });
    await waitFor(() => expect(transport.callsOf('set_bulk_favorite')).toEqual([{ mediaIds: [1], isFavorite: false }]));
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    // The grid has the keys again, on the item that was open.
    expect(document.activeElement).toBe(screen.getByRole('grid'));
    await fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    expect(screen.getByText('| Selected: IMG_2.jpg')).toBeTruthy();

    await fireEvent.keyDown(window, { key: 'p' });
    expect(screen.getByRole('dialog', { name: 'Slideshow Settings' })).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('E opens the export dialog for the selection; Escape hides it; an export that wrote files clears the selection', async () => {
    await loadedPage();
    transport.on('get_export_preview', { photo_count: 1, video_count: 0, total_size: 10 });
    transport.on('dialog:open', '/tmp/out');
    transport.on('export_media', null);
    await fireEvent.click(cell(0));
    await fireEvent.keyDown(window, { key: 'e' });
    expect(screen.getByRole('dialog', { name: 'Export Media' })).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('button', { name: 'Clear' })).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'e' });
    await fireEvent.click(screen.getByRole('button', { name: 'Browse...' }));
    const start = screen.getByRole('button', { name: 'Export 1 item' }) as HTMLButtonElement;
    await waitFor(() => expect(start.disabled).toBe(false));
    await fireEvent.click(start);
    await waitFor(() => expect(transport.calls.some((c) => c.command === 'export_media')).toBe(true));
    transport.emit('export-complete', { exported: 1, skipped: 0, errors: [] });
    await waitFor(() => expect(screen.getByText('Export Complete')).toBeTruthy());
    await fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
  });

  it('T opens "Add Tags" for the selection; applying reloads the tags, whose counts the filter shows', async () => {
    await loadedPage();
    transport.on('get_tags', [tag(5, 'Beach', { item_count: 0 })]);
    transport.on('add_tags_to_media_bulk', () => {
      transport.on('get_tags', [tag(5, 'Beach', { item_count: 2 })]);
      return { count: 2, errors: [] };
    });
    await fireEvent.click(cell(1));
    await fireEvent.click(cell(2), { ctrlKey: true });
    await fireEvent.keyDown(window, { key: 't' });
    const dialog = screen.getByRole('dialog', { name: 'Add Tags' });
    expect(dialog.textContent).toContain('2 items selected');

    // The Escape that closes the field's suggestions is the field's: the page leaves the dialog open.
    tagInputDelays.search = 0;
    transport.on('search_tags', [tag(5, 'Beach')]);
    const field = screen.getByRole('combobox', { name: 'Search or create tag' });
    await fireEvent.input(field, { target: { value: 'bea' } });
    await screen.findByRole('listbox');
    await fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(dialog.isConnected).toBe(true);

    await fireEvent.click(await screen.findByRole('button', { name: /Beach/ }));
    await fireEvent.click(screen.getByRole('button', { name: 'Add 1 Tag' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(transport.callsOf('add_tags_to_media_bulk')).toEqual([{ mediaIds: [2, 3], tagIds: [5] }]);
    await waitFor(() => expect(get(tags)).toEqual([tag(5, 'Beach', { item_count: 2 })]));
    expect(screen.getByRole('option', { name: 'Beach (2)' })).toBeTruthy();
  });

  it('the album menu closes with the selection it belongs to, and the letter keys act again', async () => {
    albums.set([album(1, 'Trip')]);
    await loadedPage();
    await fireEvent.click(cell(2));
    await fireEvent.click(screen.getByRole('button', { name: /Add to Album/ }));
    expect(screen.getByRole('menu')).toBeTruthy();
    await fireEvent.click(cell(2), { ctrlKey: true }); // nothing selected any more
    expect(screen.queryByRole('toolbar', { name: 'Selection actions' })).toBeNull();
    await fireEvent.click(cell(3));
    expect(screen.queryByRole('menu')).toBeNull();
    await fireEvent.keyDown(window, { key: 'p' });
    expect(get(showSlideshowSettings)).toBe(true);
  });

  it('Delete while typing in the search field opens no confirmation; outside it does', async () => {
    await loadedPage();
    await fireEvent.click(cell(2));
    const search = screen.getByRole('searchbox', { name: 'Search' });
    await fireEvent.keyDown(search, { key: 'Delete' });
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.keyDown(window, { key: 'Delete' });
    const confirm = screen.getByRole('dialog', { name: 'Hide from Library?' });
    expect(confirm.textContent).toContain('This will hide 1 item from your library.');
    // Escape in the confirmation closes it alone; the album menu opened before stays.
    albums.set([album(1, 'Trip')]);
    await fireEvent.click(screen.getByRole('button', { name: /Add to Album/ }));
    await fireEvent.keyDown(screen.getByRole('button', { name: 'Cancel' }), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('menu')).toBeTruthy();
  });

  it.each([
    ['d', false, true, showDuplicateManager],
    ['D', true, true, showDuplicateManager],
    ['P', false, true, showSlideshowSettings],
    ['p', true, false, showSlideshowSettings],
  ])('key %s (modifier: %s) opens its dialog: %s', async (key, ctrlKey, opens, store) => {
    await loadedPage();
    await fireEvent.keyDown(window, { key, ctrlKey });
    expect(get(store)).toBe(opens);
    expect(transport.callsOf('diagnose_missing_thumbnails')).toEqual([]);
  });

  it('F removes the favourite flag from every selected item when the first is a favourite', async () => {
    await loadedPage();
    await fireEvent.click(cell(0));
    await fireEvent.click(cell(2), { shiftKey: true });
    expect(cell(0).getAttribute('aria-label')).toContain('favourite');
    await fireEvent.keyDown(window, { key: 'f' });
    await waitFor(() => expect(transport.callsOf('set_bulk_favorite')).toEqual([{ mediaIds: [1, 2, 3], isFavorite: false }]));
    await waitFor(() => expect(cell(0).getAttribute('aria-label')).not.toContain('favourite'));
  });

  it('"Clear Filters" clears the type, favourites, tag and missing thumbnails but keeps the sort', async () => {
    await loadedPage();
    tags.set([tag(5, 'red', { item_count: 3 })]);
    const sort = screen.getByRole('combobox', { name: 'Sort by' }) as HTMLSelectElement;
    await fireEvent.change(sort, { target: { value: 'file_name' } });
    await fireEvent.click(screen.getByTitle('Descending'));
    await fireEvent.change(screen.getByRole('combobox', { name: 'Type' }), { target: { value: 'video' } });
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Favorites' }));
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Missing Thumbnails' }));
    const tagChoice = (await screen.findByRole('combobox', { name: 'Tag' })) as HTMLSelectElement;
    expect([...tagChoice.options].map((o) => o.text)).toEqual(['Any', 'red (3)']);
    await fireEvent.change(tagChoice, { target: { value: '5' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Clear Filters' }));
    expect(screen.queryByRole('button', { name: 'Clear Filters' })).toBeNull();
    expect(sort.value).toBe('file_name');
    expect(screen.getByTitle('Ascending')).toBeTruthy();
    expect((screen.getByRole('combobox', { name: 'Type' }) as HTMLSelectElement).value).toBe('');
    expect(tagChoice.value).toBe('');
    for (const name of ['Favorites', 'Missing Thumbnails'])
      expect((screen.getByRole('checkbox', { name }) as HTMLInputElement).checked).toBe(false);
  });

  it('while a search shows its results, the sort shows their order (by name) and comes back after it', async () => {
    transport.on('search_media', []);
    transport.on('search_media_count', 0);
    await loadedPage();
    const sort = screen.getByRole('combobox', { name: 'Sort by' }) as HTMLSelectElement;
    await fireEvent.change(sort, { target: { value: 'date_taken' } });
    await fireEvent.input(screen.getByRole('searchbox', { name: 'Search' }), { target: { value: 'IMG' } });
    await waitFor(() => expect(transport.callsOf('search_media').length).toBeGreaterThan(0));
    await waitFor(() => expect(sort.value).toBe('file_name'));
    expect(sort.disabled).toBe(true);
    expect(screen.getByTitle('Search results are in file name order, A to Z')).toBeTruthy();
    await fireEvent.click(screen.getByTitle('Clear search'));
    await waitFor(() => expect(sort.value).toBe('date_taken'));
    expect(sort.disabled).toBe(false);
    expect(screen.getByTitle('Descending')).toBeTruthy();
  });

  it('leaving a tag for an album loads the album view once', async () => {
    selectedTag.set(tag(2, 'Blue'));
    await loadedPage();
    transport.on('get_album_media', ({ offset }: Record<string, unknown>) => (offset === 0 ? items(2) : []));
    transport.on('get_album_media_count', 2);
    transport.calls = [];
    selectedTag.set(null);
    selectedAlbum.set(album(3, 'Trip'));
    await waitFor(() => expect(screen.getByTestId('view-count').textContent!.trim()).toBe('2 items'));
    await waitFor(() => expect(cell(1)?.dataset.loaded).toBe('true'));
    expect(transport.callsOf('get_album_media')).toEqual([{ albumId: 3, offset: 0, limit: 100 }]);
  });

  it('the sidebar\'s "Favorites" and the filter\'s tick box are one choice', async () => {
    await loadedPage();
    const box = screen.getByRole('checkbox', { name: 'Favorites' }) as HTMLInputElement;
    favoritesOnly.set(true);
    await waitFor(() => expect(box.checked).toBe(true));
    await waitFor(() => expect(screen.getByTestId('view-count').textContent!.trim()).toBe('1 / 12 items'));
    await fireEvent.click(box);
    expect(get(favoritesOnly)).toBe(false);
  });

  it('the favourites filter recounts and reloads the grid for the new view', async () => {
    await loadedPage();
    transport.calls = [];
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Favorites' }));
    await waitFor(() => expect(screen.getByTestId('view-count').textContent!.trim()).toBe('1 / 12 items'));
    expect(transport.callsOf('get_filtered_media_count')).toEqual([{ favoritesOnly: true, missingThumbnail: false }]);
    await waitFor(() =>
      expect(transport.callsOf('get_media_page_filtered')).toContainEqual(expect.objectContaining({ favoritesOnly: true })),
    );
  });

  it('a change of view (filter, tag, album) drops the selection: nothing unseen is acted on', async () => {
    await loadedPage();
    transport.on('get_filtered_media_count', 12);
    transport.on('get_album_media', ({ offset }: Record<string, unknown>) => (offset === 0 ? items(2) : []));
    transport.on('get_album_media_count', 2);
    const changes = [
      () => fireEvent.click(screen.getByRole('checkbox', { name: 'Favorites' })),
      () => selectedTag.set(tag(2, 'Blue')),
      () => selectedAlbum.set(album(3, 'Trip')),
    ];
    for (const change of changes) {
      await waitFor(() => expect(cell(1)?.dataset.loaded).toBe('true'));
      await fireEvent.click(cell(0));
      await fireEvent.click(cell(1), { shiftKey: true });
      expect(screen.getByText('| 2 items selected')).toBeTruthy();
      await change();
      await waitFor(() => expect(screen.queryByRole('toolbar', { name: 'Selection actions' })).toBeNull());
      expect(screen.queryByText(/items selected/)).toBeNull();
      await fireEvent.keyDown(window, { key: 'Delete' });
      expect(screen.queryByRole('dialog')).toBeNull();
    }
  });
});
