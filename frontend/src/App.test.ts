import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./lib/framework', async () => (await import('./test/fakeTransport')).fakeFramework());

import { transport } from './test/fakeTransport';
import * as stores from './lib/stores';
import App from './App.svelte';
import RescanBanner from './shell/layout/RescanBanner.svelte';

let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  transport.reset();
  stores.showSlideshowSettings.set(false);
  stores.showDuplicateManager.set(false);
  stores.triggerRegenThumbnails.set(false);
  stores.sources.set([]);
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  errors.mockRestore();
});

describe('application layout', () => {
  it('draws the frame: sidebar, menus, toolbar, page and status bar', async () => {
    render(App);
    for (const menu of ['File', 'View', 'Settings', 'Help']) expect(screen.getByRole('button', { name: menu })).toBeTruthy();
    const toolbar = screen.getByRole('toolbar');
    for (const button of ['Import', 'Slideshow', 'Find Duplicates']) expect(within(toolbar).getByRole('button', { name: button })).toBeTruthy();
    expect(screen.getByText('Ready')).toBeTruthy();
    expect(screen.getByTestId('sidebar')).toBeTruthy();
    expect(screen.getByTestId('library-page')).toBeTruthy();
    // Without any back-end command the page still stands, with no banner.
    await vi.waitFor(() => expect(transport.callsOf('check_ffmpeg')).toHaveLength(1));
    expect(screen.queryByTestId('ffmpeg-banner')).toBeNull();
    expect(screen.queryByTestId('sync-banner')).toBeNull();
  });

  it('opens a menu on its label, closes it on a second click or a click elsewhere', async () => {
    render(App);
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    const menu = screen.getByRole('menu', { name: 'Settings' });
    expect(within(menu).getAllByRole('menuitem').map((e) => e.textContent?.trim())).toEqual([
      'Sync Settings...',
      'Slideshow Settings...',
      'Regenerate Thumbnails',
      'Cleanup Orphaned Thumbnails',
      'Check for Updates...',
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.queryByRole('menu')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'View' }));
    expect(screen.getByRole('menu', { name: 'View' }).textContent).toContain('P');
    await fireEvent.click(screen.getByText('Ready'));
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('Escape closes an open menu, from its label or from the page, and gives the label the focus', async () => {
    render(App);
    for (const from of ['label', 'page']) {
      const label = screen.getByRole('button', { name: 'Settings' });
      await fireEvent.click(label);
      expect(screen.getByRole('menu', { name: 'Settings' })).toBeTruthy();
      if (from === 'page') (document.activeElement as HTMLElement | null)?.blur();
      await fireEvent.keyDown(from === 'label' ? label : document.body, { key: 'Escape' });
      expect(screen.queryByRole('menu')).toBeNull();
      expect(document.activeElement).toBe(label);
    }
  });

  it('runs a menu entry and closes the menu', async () => {
    render(App);
    await fireEvent.click(screen.getByRole('button', { name: 'View' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: /Find Duplicates/ }));
    expect(get(stores.showDuplicateManager)).toBe(true);
    expect(screen.queryByRole('menu')).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Regenerate Thumbnails' }));
    // The library page takes the request: it resets the flag and resets every thumbnail.
    await vi.waitFor(() => expect(transport.callsOf('reset_thumbnails')).toHaveLength(1));
    expect(get(stores.triggerRegenThumbnails)).toBe(false);
  });

  it('opens the device import dialog from the menu and the toolbar; the backdrop closes it', async () => {
    render(App);
    await fireEvent.click(screen.getByRole('button', { name: 'File' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Import from Device...' }));
    const dialog = screen.getByRole('dialog', { name: 'Import from Device' });
    await fireEvent.click(dialog);
    expect(screen.getByRole('dialog', { name: 'Import from Device' })).toBeTruthy();
    await fireEvent.click(dialog.parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    const reopened = screen.getByRole('dialog', { name: 'Import from Device' });
    expect(document.activeElement).toBe(reopened.parentElement);
    await fireEvent.keyDown(reopened.parentElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the sync settings and the update dialog from the settings menu', async () => {
    render(App);
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Sync Settings...' }));
    expect(screen.getByRole('dialog', { name: 'Sync Settings' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Check for Updates...' }));
    expect(screen.getByRole('dialog', { name: 'Check for Updates' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows back-end texts as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__hacked=1"><b>bold</b>';
    transport.on('get_sources', [
      {
        id: 1,
        path: '/photos/trip',
        source_type: 'local',
        display_name: hostile,
        is_active: true,
        last_scanned_at: null,
        created_at: '',
        scan_subfolders: true,
        watch_enabled: false,
        item_count: 0,
      },
    ]);
    const { container } = render(App);
    await vi.waitFor(() => expect(transport.listeners.get('sync-progress')?.size).toBe(1));
    transport.emit('sync-progress', { phase: 'initial_pull', current: 1, total: 4, message: hostile });
    const banner = await screen.findByTestId('sync-banner');
    expect(banner.textContent).toContain(hostile);
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    await vi.waitFor(() => expect(screen.getByTestId('sidebar').textContent).toContain(hostile));
    expect(container.querySelector('img, b')).toBeNull();
  });

  it('shows the ffmpeg download with its percent, then its end', async () => {
    transport.on('check_ffmpeg', { available: false });
    transport.on('download_ffmpeg', null);
    transport.on('reset_video_thumbnail_failures', null);
    render(App);
    const banner = await screen.findByTestId('ffmpeg-banner');
    expect(banner.textContent).toContain('Downloading ffmpeg for video support...');
    transport.emit('ffmpeg-download-progress', { bytes_downloaded: 50, message: 'Downloading ffmpeg... 0 / 0 MB', phase: 'downloading', total_bytes: 200 });
    await vi.waitFor(() => expect(screen.getByTestId('ffmpeg-banner').textContent).toContain('25%'));
    transport.emit('ffmpeg-download-complete', { success: true });
    await vi.waitFor(() => expect(screen.getByTestId('ffmpeg-banner').textContent).toContain('ffmpeg installed successfully!'));
    expect(screen.getByTestId('ffmpeg-banner').textContent).not.toContain('%');
  });
});

describe('rescan banner', () => {
  it.each([
    [{ filesFound: 12345, filesAdded: 0, complete: false }, 'Scanning... 12,345 files found'],
    [{ filesFound: 12345, filesAdded: 1200, complete: true }, 'Rescan complete — 12,345 files found, 1,200 new'],
  ])('%o reads "%s"', (banner, text) => {
    render(RescanBanner, { banner });
    expect(screen.getByTestId('rescan-banner').textContent?.trim()).toBe(text);
  });
});
