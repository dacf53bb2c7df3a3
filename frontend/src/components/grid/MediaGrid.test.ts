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

/** A view's page reader that answers at once from `count` items. */
const loaderOf = (count: number) => vi.fn(async (offset: number, limit: number) => pageOf(offset, limit, count));

async function loadedGrid(props: Record<string, unknown> = {}, count = 250) {
  const loadPage = loaderOf(count);
  const onSelect = vi.fn();
  const onOpen = vi.fn();
  const view = render(MediaGrid, { totalCount: count, loadPage, onSelect, onOpen, ...props });
  await waitFor(() => expect(cell(0).dataset.loaded).toBe('true'));
  return { ...view, loadPage, onSelect, onOpen };
}

describe('MediaGrid', () => {
  it('names every cell for assistive technology, before its item or its thumbnail has arrived', async () => {
    render(MediaGrid, { totalCount: 10, loadPage: () => new Promise<MediaItem[]>(() => {}) });
    await waitFor(() => expect(screen.getAllByRole('gridcell').length).toBe(10));
    expect(screen.getAllByRole('gridcell').map((c) => c.getAttribute('aria-label'))).toEqual(Array(10).fill('Loading'));
    cleanup();
    transport.on('get_thumbnail_data', () => new Promise(() => {})); // thumbnails never arrive
    await loadedGrid({}, 3);
    expect(screen.getAllByRole('gridcell').map((c) => c.getAttribute('aria-label'))).toEqual(
      pageOf(0, 3, 3).map((i) => i.file_name),
    );
  });

  it('a cell\'s name holds what it shows: the file name, and the video and favourite badges in words', async () => {
    const items = [item(1, { media_type: 'video', is_favorite: true }), item(2, { is_favorite: true }), item(3)];
    render(MediaGrid, { totalCount: 3, loadPage: async () => items });
    await waitFor(() => expect(cell(2).dataset.loaded).toBe('true'));
    expect([0, 1, 2].map((i) => cell(i).getAttribute('aria-label'))).toEqual([
      `${items[0].file_name}, video, favourite`,
      `${items[1].file_name}, favourite`,
      items[2].file_name,
    ]);
    // The badges are drawn, not written: no visible text that the name lacks.
    for (const i of [0, 1, 2]) expect(cell(i).textContent!.trim()).toBe('');
    expect(cell(0).querySelectorAll('.badge')).toHaveLength(2);
  });

  it('fetches the first page only, groups it by month and shows the thumbnails', async () => {
    const { loadPage, rerender } = await loadedGrid({ sortField: 'date_taken' });
    expect(loadPage.mock.calls).toEqual([[0, 100]]);
    // 100 of the 250 are loaded: the heading does not count them as the month's.
    expect(screen.getByTestId('month-separator').textContent!.trim()).toBe('March 2024');
    await rerender({ monthCounts: new Map([['March 2024', 250]]) });
    expect(screen.getByText('March 2024 (250)')).toBeTruthy();
    await waitFor(() => expect(cell(0).querySelector('img')?.getAttribute('src')).toBe('data:image/jpeg;base64,1000'));
    // Only the rendered rows exist: 4 visible + 3 below, 5 columns.
    expect(document.querySelectorAll('[role="gridcell"]').length).toBe(35);
    // Results not in date order (a search's, by name) have no month headings.
    await rerender({ grouped: false });
    expect(screen.queryByTestId('month-separator')).toBeNull();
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
    const onSelect = vi.fn();
    render(MediaGrid, { totalCount: 4, loadPage: async () => [item(1), item(2)], onSelect });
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

  it('drops a page that answers after the view changed and clears the selection, telling the page once', async () => {
    const { rerender, onSelect, component } = await loadedGrid();
    await fireEvent.click(cell(1));
    onSelect.mockClear();

    let answerOld!: (items: MediaItem[]) => void;
    const slowView = vi.fn(() => new Promise<MediaItem[]>((resolve) => (answerOld = resolve)));
    await rerender({ loadPage: slowView });
    await waitFor(() => expect(slowView).toHaveBeenCalledTimes(1));
    expect(cell(1).getAttribute('aria-selected')).toBe('false');
    expect(cell(0).dataset.loaded).toBe('false');

    // The view changes again before the first answer arrives.
    await rerender({ loadPage: async (offset: number) => (offset === 0 ? [item(7), item(8)] : []), totalCount: 2 });
    await waitFor(() => expect(cell(0).dataset.loaded).toBe('true'));
    answerOld(pageOf(0, 100, 250));
    await new Promise((r) => setTimeout(r, 0));
    expect(component.getAllCachedItems().map((i: MediaItem) => i.id)).toEqual([7, 8]);
    expect(screen.getAllByRole('gridcell').length).toBe(2);
    await waitFor(() => expect(cell(0).querySelector('img')?.getAttribute('alt')).toBe('IMG_7.jpg'));
    expect(onSelect.mock.calls).toEqual([[[]]]);
  });

  it('starts from an empty cache when the order changes with the same reader', async () => {
    const { rerender, loadPage } = await loadedGrid();
    await rerender({ sortDirection: 'asc' });
    await waitFor(() => expect(loadPage).toHaveBeenCalledTimes(2));
    expect(loadPage.mock.calls[1]).toEqual([0, 100]);
  });

  it('while scrolling past uncached rows, asks the month of the position one lookup at a time', async () => {
    const answers: ((date: string) => void)[] = [];
    transport.on('get_date_at_offset', () => new Promise((resolve) => answers.push(resolve)));
    const loadPage = () => new Promise<MediaItem[]>(() => {}); // pages never arrive
    render(MediaGrid, { totalCount: 100_000, loadPage, sortField: 'date_taken' });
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
    const { component, loadPage } = await loadedGrid();
    expect(loadPage).toHaveBeenCalledTimes(1);
    component.refreshItems();
    expect(cell(0).dataset.loaded).toBe('true');
    await waitFor(() => expect(loadPage).toHaveBeenCalledTimes(2));
    expect(component.getItemAtIndex(4)?.id).toBe(1004);
    expect(component.getAllCachedItems().length).toBe(100);
  });
});
