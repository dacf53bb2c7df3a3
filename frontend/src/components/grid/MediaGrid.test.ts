import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MediaItem } from '../../lib/api';
import { transport } from '../../test/fakeTransport';
import { mediaItem } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import MediaGrid from './MediaGrid.svelte';

const item = mediaItem;

/** Items 1000 + index for the page at `offset`, `count` in all. */
const pageOf = (offset: number, limit: number, count: number) =>
  Array.from({ length: Math.max(0, Math.min(limit, count - offset)) }, (_, i) => item(1000 + offset + i));

// jsdom lays nothing out: the scroller is 800 × 600 (5 columns, 4 visible rows).
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  transport.reset();
  transport.on('get_thumbnail_data', ({ mediaId }: Record<string, unknown>) => `data:image/jpeg;base64,${mediaId}`);
  transport.on('get_date_at_offset', null);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.clearAllMocks();
});

const cell = (index: number) => document.querySelector(`[data-index="${index}"]`) as HTMLElement;

async function loadedGrid(props: Record<string, unknown> = {}, count = 250) {
  const page = ({ offset, limit }: Record<string, unknown>) => pageOf(offset as number, limit as number, count);
  transport.on('get_media_page', page);
  transport.on('get_media_page_filtered', page);
  const onSelect = vi.fn();
  const onOpen = vi.fn();
  const view = render(MediaGrid, { totalCount: count, onSelect, onOpen, ...props });
  await waitFor(() => expect(cell(0).dataset.loaded).toBe('true'));
  return { ...view, onSelect, onOpen };
}

describe('MediaGrid', () => {
  it('fetches the first page only, groups it by month and shows the thumbnails', async () => {
    await loadedGrid({ sortField: 'date_taken' });
    // Unset filters are left out of the arguments.
    expect(transport.callsOf('get_media_page_filtered')).toEqual([
      { offset: 0, limit: 100, sortField: 'date_taken', sortDirection: 'desc', favoritesOnly: false, missingThumbnail: false },
    ]);
    expect(screen.getByText('March 2024 (100)')).toBeTruthy();
    await waitFor(() => expect(cell(0).querySelector('img')?.getAttribute('src')).toBe('data:image/jpeg;base64,1000'));
    // Only the rendered rows exist: 4 visible + 3 below, 5 columns.
    expect(document.querySelectorAll('[role="gridcell"]').length).toBe(35);
  });

  it('uses the unfiltered page for the newest imports first', async () => {
    await loadedGrid();
    expect(transport.callsOf('get_media_page')).toEqual([{ offset: 0, limit: 100 }]);
    expect(transport.callsOf('get_media_page_filtered')).toEqual([]);
  });

  it('marks a failed thumbnail with the icon of its type', async () => {
    transport.on('get_thumbnail_data', () => {
      throw 'Thumbnail not found';
    });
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

  it('shows the check mark on selected or hovered cells whose items are not loaded yet', async () => {
    transport.on('get_media_page', [item(1), item(2)]);
    const onSelect = vi.fn();
    render(MediaGrid, { totalCount: 4, onSelect });
    await waitFor(() => expect(cell(1).dataset.loaded).toBe('true'));
    expect(cell(3).dataset.loaded).toBe('false');
    await fireEvent.keyDown(screen.getByRole('grid', { name: 'Media gallery' }), { key: 'a', ctrlKey: true });
    expect(cell(3).querySelector('.check.checked')).not.toBeNull();
    // The check mark takes the index out alone; only cached items are reported. The click still
    // reaches the window, where open menus close.
    const windowClicks = vi.fn();
    window.addEventListener('click', windowClicks);
    await fireEvent.click(cell(3).querySelector('.check')!);
    window.removeEventListener('click', windowClicks);
    expect(windowClicks).toHaveBeenCalledTimes(1);
    expect(cell(3).getAttribute('aria-selected')).toBe('false');
    expect(cell(2).getAttribute('aria-selected')).toBe('true');
    expect(onSelect.mock.lastCall![0].map((i: MediaItem) => i.id)).toEqual([1, 2]);
    await fireEvent.mouseOver(cell(3));
    expect(cell(3).querySelector('.check:not(.checked)')).not.toBeNull();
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
    const { rerender, onSelect, component } = await loadedGrid();
    await fireEvent.click(cell(1));
    onSelect.mockClear();

    let answerOld!: (items: MediaItem[]) => void;
    transport.on('get_media_page_filtered', () => new Promise((resolve) => (answerOld = resolve)));
    await rerender({ favoritesOnly: true });
    await waitFor(() => expect(transport.callsOf('get_media_page_filtered').length).toBe(1));
    expect(cell(1).getAttribute('aria-selected')).toBe('false');
    expect(cell(0).dataset.loaded).toBe('false');

    // The view changes again before the first answer arrives.
    transport.on('get_media_page_filtered', ({ offset }: Record<string, unknown>) => (offset === 0 ? [item(7), item(8)] : []));
    await rerender({ favoritesOnly: false, mediaType: 'video', totalCount: 2 });
    await waitFor(() => expect(cell(0).dataset.loaded).toBe('true'));
    answerOld(pageOf(0, 100, 250));
    await new Promise((r) => setTimeout(r, 0));
    expect(component.getAllCachedItems().map((i: MediaItem) => i.id)).toEqual([7, 8]);
    expect(screen.getAllByRole('gridcell').length).toBe(2);
    await waitFor(() => expect(cell(0).querySelector('img')?.getAttribute('alt')).toBe('IMG_7.jpg'));
    expect(onSelect).not.toHaveBeenCalled();
  });

  it('asks the search or the album when the page gives one', async () => {
    transport.on('search_media', [item(1)]);
    transport.on('get_album_media', [item(2)]);
    render(MediaGrid, { totalCount: 1, searchQuery: 'beach', albumId: 4, mediaType: 'photo' });
    await waitFor(() =>
      expect(transport.callsOf('search_media')).toEqual([
        { query: 'beach', offset: 0, limit: 100, mediaType: 'photo', favoritesOnly: false },
      ]),
    );
    expect(transport.callsOf('get_album_media')).toEqual([]);
  });

  it('while scrolling past uncached rows, asks the month of the position one lookup at a time', async () => {
    const answers: ((date: string) => void)[] = [];
    transport.on('get_date_at_offset', () => new Promise((resolve) => answers.push(resolve)));
    transport.on('get_media_page_filtered', () => new Promise(() => {})); // pages never arrive
    render(MediaGrid, { totalCount: 100_000, sortField: 'date_taken' });
    const grid = screen.getByRole('grid', { name: 'Media gallery' });
    const scrollTo = async (top: number) => {
      grid.scrollTop = top;
      await fireEvent.scroll(grid);
    };
    await scrollTo(158 * 1000);
    await waitFor(() => expect(answers.length).toBe(1));
    // Still scrolling, past the lookup delay: the first lookup is unanswered, so no second one.
    await scrollTo(158 * 2000);
    await new Promise((r) => setTimeout(r, 120));
    await scrollTo(158 * 3000);
    expect(transport.callsOf('get_date_at_offset')).toEqual([{ offset: 5000, sortField: 'date_taken', sortDirection: 'desc' }]);

    answers[0]('2019-07-04 10:00:00');
    await waitFor(() => expect(screen.getByTestId('date-indicator').textContent).toBe('July 2019'));
    await scrollTo(158 * 4000);
    await waitFor(() => expect(transport.callsOf('get_date_at_offset').length).toBe(2));
    expect(transport.callsOf('get_date_at_offset')[1].offset).toBe(20000);
  });

  it('keeps the items above the first cached month reachable after the cache was cleared further down', async () => {
    const { component } = await loadedGrid({ sortField: 'date_taken' }, 1000);
    const grid = screen.getByRole('grid', { name: 'Media gallery' });
    grid.scrollTop = 100 * 158;
    await fireEvent.scroll(grid);
    await waitFor(() => expect(component.getItemAtIndex(500)).not.toBeNull());
    component.clearThumbnailCache();
    await waitFor(() => expect(component.getItemAtIndex(500)).not.toBeNull());
    expect(component.getItemAtIndex(0)).toBeNull();
    grid.scrollTop = 0;
    await fireEvent.scroll(grid);
    await waitFor(() => expect(cell(0)?.dataset.loaded).toBe('true'));
  });

  it('gives the visible items in index order wherever the view is scrolled', async () => {
    const { component } = await loadedGrid();
    expect(component.getVisibleItems().map((i: MediaItem) => i.id)).toEqual(pageOf(0, 35, 250).map((i) => i.id));
    const grid = screen.getByRole('grid', { name: 'Media gallery' });
    grid.scrollTop = 10 * 158; // under the month heading, rows 6 to 16 are rendered: items 30 to 84
    await fireEvent.scroll(grid);
    expect(component.getVisibleItems().map((i: MediaItem) => i.id)).toEqual(pageOf(30, 55, 250).map((i) => i.id));
  });

  it('refreshItems fetches the visible pages again while the old items stay', async () => {
    const { component } = await loadedGrid();
    expect(transport.callsOf('get_media_page').length).toBe(1);
    component.refreshItems();
    expect(cell(0).dataset.loaded).toBe('true');
    await waitFor(() => expect(transport.callsOf('get_media_page').length).toBe(2));
    expect(component.getItemAtIndex(4)?.id).toBe(1004);
    expect(component.getAllCachedItems().length).toBe(100);
  });
});
