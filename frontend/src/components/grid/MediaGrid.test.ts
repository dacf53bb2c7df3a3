import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MediaItem } from '../commands';

vi.mock('../commands', () => ({
  getMediaPage: vi.fn(),
  getMediaPageFiltered: vi.fn(),
  searchMedia: vi.fn(),
  getAlbumMedia: vi.fn(),
  getThumbnailData: vi.fn(),
  getDateAtOffset: vi.fn(),
}));

import * as commands from '../commands';
import MediaGrid from './MediaGrid.svelte';

const api = vi.mocked(commands);

function item(id: number, extra: Partial<MediaItem> = {}): MediaItem {
  return {
    id,
    file_name: `IMG_${id}.jpg`,
    media_type: 'photo',
    date_taken: '2024-03-01 10:00:00',
    date_modified: null,
    date_imported: '2024-04-01 10:00:00',
    is_favorite: false,
    relative_path: null,
    sync_status: null,
    ...extra,
  };
}

/** Items 1000 + index for the page at `offset`, `count` in all. */
const pageOf = (offset: number, limit: number, count: number) =>
  Array.from({ length: Math.max(0, Math.min(limit, count - offset)) }, (_, i) => item(1000 + offset + i));

// jsdom lays nothing out: the scroller is 800 × 600 (5 columns, 4 visible rows).
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  api.getThumbnailData.mockImplementation(async (id) => `data:image/jpeg;base64,${id}`);
  api.getDateAtOffset.mockResolvedValue(null);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.clearAllMocks();
});

const cell = (index: number) => document.querySelector(`[data-index="${index}"]`) as HTMLElement;

async function loadedGrid(props: Record<string, unknown> = {}, count = 250) {
  api.getMediaPage.mockImplementation(async (offset, limit) => pageOf(offset, limit, count));
  api.getMediaPageFiltered.mockImplementation(async (offset, limit) => pageOf(offset, limit, count));
  const onSelect = vi.fn();
  const onOpen = vi.fn();
  const view = render(MediaGrid, { totalCount: count, onSelect, onOpen, ...props });
  await waitFor(() => expect(cell(0).dataset.loaded).toBe('true'));
  return { ...view, onSelect, onOpen };
}

describe('MediaGrid', () => {
  it('fetches the first page only, groups it by month and shows the thumbnails', async () => {
    await loadedGrid({ sortField: 'date_taken' });
    expect(api.getMediaPageFiltered).toHaveBeenCalledTimes(1);
    expect(api.getMediaPageFiltered).toHaveBeenCalledWith(0, 100, 'date_taken', 'desc', null, false, null, false, null);
    expect(screen.getByText('March 2024 (100)')).toBeTruthy();
    await waitFor(() => expect(cell(0).querySelector('img')?.getAttribute('src')).toBe('data:image/jpeg;base64,1000'));
    // Only the rendered rows exist: 4 visible + 3 below, 5 columns.
    expect(document.querySelectorAll('[role="gridcell"]').length).toBe(35);
  });

  it('uses the unfiltered page for the newest imports first', async () => {
    await loadedGrid();
    expect(api.getMediaPage).toHaveBeenCalledWith(0, 100);
    expect(api.getMediaPageFiltered).not.toHaveBeenCalled();
  });

  it('marks a failed thumbnail with the icon of its type', async () => {
    api.getThumbnailData.mockRejectedValue('Thumbnail not found');
    await loadedGrid();
    await waitFor(() => expect(cell(0).dataset.thumb).toBe('failed'));
    expect(cell(0).textContent).toContain('🖼️');
  });

  it('selects with clicks: plain, shift for a range, ctrl to toggle', async () => {
    const { onSelect } = await loadedGrid();
    await fireEvent.click(cell(2));
    await fireEvent.click(cell(5), { shiftKey: true });
    expect(onSelect.mock.lastCall![0].map((i: MediaItem) => i.id)).toEqual([1002, 1003, 1004, 1005]);
    await fireEvent.click(cell(3), { ctrlKey: true });
    expect(onSelect.mock.lastCall![0].map((i: MediaItem) => i.id)).toEqual([1002, 1004, 1005]);
    expect(cell(2).getAttribute('aria-selected')).toBe('true');
    expect(cell(3).getAttribute('aria-selected')).toBe('false');
  });

  it('moves and extends the selection with the keys, and selects everything with Ctrl+A', async () => {
    const { onSelect, onOpen } = await loadedGrid();
    const grid = screen.getByRole('grid', { name: 'Media gallery' });
    await fireEvent.focus(grid);
    expect(onSelect.mock.lastCall![0].map((i: MediaItem) => i.id)).toEqual([1000]);
    await fireEvent.keyDown(grid, { key: 'ArrowDown' });
    await fireEvent.keyDown(grid, { key: 'ArrowRight', shiftKey: true });
    expect(onSelect.mock.lastCall![0].map((i: MediaItem) => i.id)).toEqual([1005, 1006]);
    await fireEvent.keyDown(grid, { key: 'Enter' });
    expect(onOpen).toHaveBeenCalledWith(expect.objectContaining({ id: 1006 }));
    await fireEvent.keyDown(grid, { key: 'a', ctrlKey: true });
    // Every index is selected; only the cached ones are reported.
    expect(onSelect.mock.lastCall![0].length).toBe(100);
    await fireEvent.keyDown(grid, { key: 'Escape' });
    expect(onSelect.mock.lastCall![0]).toEqual([]);
  });

  it('drags the selection out as media items, or the unselected cell alone', async () => {
    const { onSelect } = await loadedGrid();
    await fireEvent.click(cell(1));
    await fireEvent.click(cell(3), { shiftKey: true });
    const data = new Map<string, string>();
    const dataTransfer = {
      setData: (type: string, value: string) => data.set(type, value),
      setDragImage: vi.fn(),
      effectAllowed: 'none',
    };
    await fireEvent.dragStart(cell(2), { dataTransfer });
    expect(JSON.parse(data.get('application/json')!)).toEqual({ type: 'media-items', mediaIds: [1001, 1002, 1003] });
    expect(dataTransfer.effectAllowed).toBe('copy');
    expect(dataTransfer.setDragImage).toHaveBeenCalledWith(expect.objectContaining({ textContent: '3 items' }), 40, 20);

    await fireEvent.dragStart(cell(7), { dataTransfer });
    expect(JSON.parse(data.get('application/json')!)).toEqual({ type: 'media-items', mediaIds: [1007] });
    expect(onSelect.mock.lastCall![0].map((i: MediaItem) => i.id)).toEqual([1007]);
  });

  it('drops a page that answers after the view changed and clears the selection marks without onSelect', async () => {
    const { rerender, onSelect } = await loadedGrid();
    await fireEvent.click(cell(1));
    onSelect.mockClear();

    let answerOld!: (items: MediaItem[]) => void;
    api.getMediaPageFiltered.mockImplementationOnce(() => new Promise((resolve) => (answerOld = resolve)));
    await rerender({ favoritesOnly: true });
    await waitFor(() => expect(api.getMediaPageFiltered).toHaveBeenCalledTimes(1));
    expect(cell(1).getAttribute('aria-selected')).toBe('false');
    expect(cell(0).dataset.loaded).toBe('false');

    // The view changes again before the first answer arrives.
    api.getMediaPageFiltered.mockImplementation(async (offset) => (offset === 0 ? [item(7), item(8)] : []));
    await rerender({ favoritesOnly: false, mediaType: 'video', totalCount: 2 });
    await waitFor(() => expect(cell(0).dataset.loaded).toBe('true'));
    answerOld(pageOf(0, 100, 250));
    await new Promise((r) => setTimeout(r, 0));
    expect(cell(0).querySelector('img')?.getAttribute('alt') ?? cell(0).textContent).not.toContain('IMG_1000');
    expect(screen.getAllByRole('gridcell').length).toBe(2);
    expect(onSelect).not.toHaveBeenCalled();
  });

  it('asks the search or the album when the page gives one', async () => {
    api.searchMedia.mockResolvedValue([item(1)]);
    api.getAlbumMedia.mockResolvedValue([item(2)]);
    render(MediaGrid, { totalCount: 1, searchQuery: 'beach', albumId: 4, mediaType: 'photo' });
    await waitFor(() => expect(api.searchMedia).toHaveBeenCalledWith('beach', 0, 100, 'photo', false));
    expect(api.getAlbumMedia).not.toHaveBeenCalled();
  });

  it('refreshItems fetches the visible pages again while the old items stay', async () => {
    const { component } = await loadedGrid();
    expect(api.getMediaPage).toHaveBeenCalledTimes(1);
    component.refreshItems();
    expect(cell(0).dataset.loaded).toBe('true');
    await waitFor(() => expect(api.getMediaPage).toHaveBeenCalledTimes(2));
    expect(component.getItemAtIndex(4)?.id).toBe(1004);
    expect(component.getAllCachedItems().length).toBe(100);
  });
});
