import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { mediaItem, tag } from '../../test/records';
import { mediaDetail } from './testDetail';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import DetailView from './DetailView.svelte';

beforeEach(() => {
  transport.reset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  transport.on('get_media_tags', [tag(3, 'beach')]);
  transport.on('get_thumbnail_data', 'data:image/jpeg;base64,AA');
  transport.on('get_preview_path_cmd', '/cache/1.jpg');
  transport.on('search_tags', []);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function open(detail = mediaDetail(1), props: Record<string, unknown> = {}) {
  transport.on('get_media_detail', detail);
  const callbacks = { onClose: vi.fn(), onUpdate: vi.fn(), onNavigate: vi.fn(), onFavorite: vi.fn(), alert: vi.fn() };
  render(DetailView, { item: mediaItem(detail.id), canNavigatePrev: true, canNavigateNext: true, ...callbacks, ...props });
  return callbacks;
}

/** The picture reports its natural size as a loaded image does. */
async function loaded(width = 400, height = 200) {
  const img = (await screen.findByRole('img', { name: 'IMG_1.jpg' })) as HTMLImageElement;
  Object.defineProperty(img, 'naturalWidth', { value: width });
  Object.defineProperty(img, 'naturalHeight', { value: height });
  await fireEvent.load(img);
  return img;
}

describe('DetailView', () => {
  it('keys: arrows navigate, F favourites outside fields and types inside them, Escape always closes', async () => {
    const cb = open();
    await screen.findByText('File Info');
    await fireEvent.keyDown(window, { key: 'ArrowLeft' });
    await fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(cb.onNavigate.mock.calls).toEqual([['prev'], ['next']]);
    await fireEvent.keyDown(window, { key: 'f' });
    await fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    expect(cb.onFavorite).toHaveBeenCalledTimes(1);
    const tagField = screen.getByRole('combobox', { name: 'Search or create tag' });
    await fireEvent.keyDown(tagField, { key: 'f' });
    await fireEvent.keyDown(tagField, { key: 'ArrowLeft' });
    expect([cb.onFavorite.mock.calls.length, cb.onNavigate.mock.calls.length]).toEqual([1, 2]);
    await fireEvent.keyDown(tagField, { key: 'Escape' });
    expect(cb.onClose).toHaveBeenCalledTimes(1);
  });

  it('the info panel: formats, hidden groups, a location at 0 hidden, tags, the favourite switch', async () => {
    transport.on('set_media_favorite', null);
    transport.on('remove_tags_from_media', null);
    const cb = open(mediaDetail(1, { file_size: 1536, camera_model: 'X100', aperture: 2.8, focal_length: 23.4, gps_latitude: 0, gps_longitude: 12 }));
    await screen.findByText('1.5 KB');
    expect(screen.getByText('400 x 200')).toBeTruthy();
    expect(screen.getByText('X100')).toBeTruthy();
    expect(screen.queryByText('Make')).toBeNull();
    expect([screen.getByText('f/2.8'), screen.getByText('23mm')]).toHaveLength(2);
    expect(screen.queryByText('Location')).toBeNull();
    expect(screen.getByText('beach')).toBeTruthy();
    await fireEvent.click(screen.getByTitle('Add to favorites'));
    await screen.findByText(/Favorited/);
    expect(transport.callsOf('set_media_favorite')).toEqual([{ mediaId: 1, isFavorite: true }]);
    await fireEvent.click(screen.getByRole('button', { name: 'Remove tag beach' }));
    await waitFor(() => expect(screen.queryByText('beach')).toBeNull());
    expect(cb.onUpdate).toHaveBeenCalledTimes(2);
  });

  it('the edit panel: a quarter turn shows the picture turned, crop mode lays the rectangle over the turned picture, Reset stores nothing', async () => {
    transport.on('save_edits', null);
    open();
    const img = await loaded();
    expect(screen.getByRole('button', { name: 'Reset' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Export Copy' }).hasAttribute('disabled')).toBe(true);
    await fireEvent.click(screen.getByTitle('Rotate right 90'));
    expect(img.style.transform).toBe('matrix(0, 1, -1, 0, 0, 0)');
    // 400 x 200 turned is 200 x 400, fitted into 800 x 600 (enlarged no further than the picture's own size).
    expect([img.style.width, img.style.height]).toEqual(['400px', '200px']);
    await fireEvent.click(screen.getByTitle('Toggle crop'));
    const overlay = screen.getByTestId('crop-overlay');
    expect([overlay.style.width, overlay.style.height]).toEqual(['200px', '400px']);
    const rect = screen.getByTestId('crop-rect');
    expect([rect.style.left, rect.style.top, rect.style.width, rect.style.height]).toEqual(['20px', '40px', '160px', '320px']);
    await fireEvent.click(screen.getByRole('button', { name: '1:1' }));
    expect(screen.getByRole('button', { name: '1:1' }).classList.contains('active')).toBe(true);

    await fireEvent.click(screen.getAllByRole('button', { name: 'Reset' }).at(-1)!);
    expect(screen.queryByTestId('crop-overlay')).toBeNull();
    expect(img.style.transform).toBe('');
    expect(transport.callsOf('save_edits')).toHaveLength(0);
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(transport.callsOf('save_edits')).toHaveLength(1));
    expect(JSON.parse(transport.callsOf('save_edits')[0].editsJson as string)).toMatchObject({ rotate: 0, crop: null });
  });

  it('zoom: the wheel zooms about the pointer and snaps back to 1; double click zooms to 3 and back', async () => {
    open();
    const img = await loaded();
    await fireEvent.wheel(img, { deltaY: -100, clientX: 0, clientY: 0 });
    expect(screen.getByText('110%')).toBeTruthy();
    await fireEvent.wheel(img, { deltaY: 100 });
    expect(screen.queryByText(/\d+%/)).toBeNull();
    expect(img.style.transform).toBe('');
    await fireEvent.dblClick(img);
    expect(screen.getByText('300%')).toBeTruthy();
    await fireEvent.click(screen.getByTitle('Reset zoom (double-click image)'));
    expect(screen.queryByText('300%')).toBeNull();
  });

  it('a missing file shows its warning, the path, the edit toolbar and the info panel', async () => {
    open(mediaDetail(1, { file_exists: false }));
    await screen.findByText('File not found on disk');
    expect(screen.getAllByText('/pics/IMG_1.jpg').length).toBeGreaterThan(0);
    expect(screen.getByRole('toolbar', { name: 'Edit' })).toBeTruthy();
  });
});
