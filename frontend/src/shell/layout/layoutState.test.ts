// @vitest-environment node
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { transport } from '../../test/fakeTransport';
import { album, syncStatus, tag } from '../../test/records';
import * as stores from '../../lib/stores';
import { AppLayoutState, layoutDelays } from './layoutState.svelte';
import { notices } from '../../lib/notices.svelte';

const status = syncStatus;

/** Lets every pending promise chain and due timer run. */
async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

let layout: AppLayoutState;
let logs: Record<string, ReturnType<typeof vi.spyOn>>;

beforeEach(() => {
  vi.useFakeTimers();
  transport.reset();
  stores.syncStatus.set(null);
  stores.triggerAddFolder.set(false);
  stores.showDuplicateManager.set(false);
  stores.showSlideshowSettings.set(false);
  stores.triggerRegenThumbnails.set(false);
  logs = {
    error: vi.spyOn(console, 'error').mockImplementation(() => {}),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
    debug: vi.spyOn(console, 'debug').mockImplementation(() => {}),
    log: vi.spyOn(console, 'log').mockImplementation(() => {}),
  };
});

afterEach(() => {
  layout?.dispose();
  vi.useRealTimers();
  for (const spy of Object.values(logs)) spy.mockRestore();
});

async function startLayout(onAddFolder = () => {}) {
  layout = new AppLayoutState(onAddFolder);
  void layout.subscribeFfmpeg();
  void layout.start();
  await settle();
  return layout;
}

describe('start-up sequence', () => {
  it('loads the lists, the trash count and the sync status, subscribes, and checks ffmpeg', async () => {
    transport.on('get_trash_count', 4);
    transport.on('check_ffmpeg', { available: true });
    await startLayout();
    const commands = transport.calls.map((c) => c.command);
    for (const command of ['get_albums', 'get_tags', 'get_sources', 'get_trash_count', 'get_sync_status', 'get_shared_root', 'check_ffmpeg']) {
      expect(commands).toContain(command);
    }
    expect([...transport.listeners.keys()].sort()).toEqual([
      'ffmpeg-download-complete',
      'ffmpeg-download-progress',
      'sync-progress',
      'sync-update',
      'watcher-file-added',
    ]);
    expect(layout.trashCount).toBe(4);
    expect(layout.ffmpegState).toBe('available');
  });

  it('survives a back end that has none of the commands', async () => {
    await startLayout();
    await settle(60_000);
    expect(layout.trashCount).toBe(0);
    expect(layout.ffmpegState).toBe('missing');
    expect(layout.syncBanner).toBeNull();
    expect(transport.callsOf('start_sync')).toHaveLength(0);
    expect(transport.callsOf('download_ffmpeg')).toHaveLength(0);
  });

  it('pins a shared root that is set locally', async () => {
    transport.on('get_shared_root', '/shared');
    transport.on('pin_shared_folder', () => {
      throw 'attrib failed';
    });
    await startLayout();
    expect(transport.callsOf('pin_shared_folder')).toHaveLength(1);
    expect(logs.debug).toHaveBeenCalledWith('Pin shared folder:', 'attrib failed');
  });

  it('dispose removes the event subscriptions', async () => {
    await startLayout();
    layout.dispose();
    for (const set of transport.listeners.values()) expect(set.size).toBe(0);
  });

  it('takes an add-folder request, also one made before start, and resets the flag', async () => {
    const addFolder = vi.fn();
    stores.triggerAddFolder.set(true);
    await startLayout(addFolder);
    expect(addFolder).toHaveBeenCalledOnce();
    expect(get(stores.triggerAddFolder)).toBe(false);
    stores.triggerAddFolder.set(true);
    expect(addFolder).toHaveBeenCalledTimes(2);
    expect(get(stores.triggerAddFolder)).toBe(false);
  });

  it('each change that moves items (a new library version) reloads the trash badge and the sidebar counts', async () => {
    let trashed = 0;
    let live = 6;
    transport.on('get_trash_count', () => trashed);
    transport.on('get_sources', []);
    transport.on('get_albums', () => [album(1, 'Summer trip', { item_count: live })]);
    transport.on('get_tags', () => [tag(2, 'beach', { item_count: live })]);
    await startLayout();
    expect(layout.trashCount).toBe(0);
    const loads = transport.callsOf('get_sources').length;
    trashed = 5;
    live = 1;
    stores.signalLibraryUpdate();
    await settle();
    expect(layout.trashCount).toBe(5);
    expect(transport.callsOf('get_sources')).toHaveLength(loads + 1);
    // The albums' and tags' counts are of live items: five went to the trash.
    expect(get(stores.albums).map((a) => a.item_count)).toEqual([1]);
    expect(get(stores.tags).map((t) => t.item_count)).toEqual([1]);
  });

  it('a watcher event reloads the folders, then signals the library', async () => {
    transport.on('get_sources', []);
    await startLayout();
    const before = get(stores.libraryVersion);
    const loads = transport.callsOf('get_sources').length;
    transport.emit('watcher-file-added', { path: '/a.jpg' });
    await settle();
    expect(transport.callsOf('get_sources')).toHaveLength(loads + 1);
    expect(get(stores.libraryVersion)).toBe(before + 1);
  });
});

describe('automatic sync start', () => {
  it('starts sync once and polls the status every 3 seconds until connected', async () => {
    let polls = 0;
    transport.on('start_sync', null);
    transport.on('get_sync_status', () => {
      polls++;
      if (polls === 1) return status({ sync_enabled: true });
      return status({ sync_enabled: true, running: true, connected: polls >= 4 });
    });
    await startLayout();
    expect(transport.callsOf('start_sync')).toHaveLength(1);
    await settle(layoutDelays.syncStatusPoll - 1);
    expect(polls).toBe(1);
    await settle(1);
    expect(polls).toBe(2);
    await settle(60_000);
    expect(polls).toBe(4);
    expect(transport.callsOf('start_sync')).toHaveLength(1);
  });

  it('polls at most 10 times when it never connects', async () => {
    let polls = 0;
    transport.on('start_sync', null);
    transport.on('get_shared_root', '/shared');
    transport.on('pin_shared_folder', null);
    transport.on('get_sync_status', () => (++polls === 1 ? status({ sync_enabled: true }) : status({ sync_enabled: true, running: true })));
    await startLayout();
    await settle(120_000);
    expect(polls).toBe(11);
  });

  it('logs a failed start and does not retry until the status changes', async () => {
    transport.on('get_sync_status', status({ sync_enabled: true }));
    transport.on('start_sync', () => {
      throw 'DB error: disk full';
    });
    await startLayout();
    await settle(60_000);
    expect(transport.callsOf('start_sync')).toHaveLength(1);
    expect(logs.error).toHaveBeenCalledWith('Failed to auto-start sync:', 'DB error: disk full');
    stores.syncStatus.set(status({ sync_enabled: true }));
    await settle();
    expect(transport.callsOf('start_sync')).toHaveLength(2);
  });

  it('with sync disabled neither starts sync nor discovers; enabling it later discovers then', async () => {
    transport.on('get_sync_status', status());
    transport.on('get_shared_root', null);
    transport.on('get_remote_shared_root', null);
    await startLayout();
    await settle(60_000);
    expect(transport.callsOf('start_sync')).toHaveLength(0);
    expect(transport.callsOf('get_remote_shared_root')).toHaveLength(0);
    expect(layout.discoveryStarted).toBe(false);
    transport.on('start_sync', null);
    stores.syncStatus.set(status({ sync_enabled: true, running: true }));
    await settle();
    expect(layout.discoveryStarted).toBe(true);
    expect(transport.callsOf('get_remote_shared_root')).toHaveLength(1);
  });
});

describe('shared-root discovery', () => {
  beforeEach(() => {
    transport.on('get_sync_status', status({ sync_enabled: true, running: true, connected: true }));
    transport.on('get_shared_root', null);
  });

  it('asks the server 3 times, 5 seconds apart, then warns', async () => {
    let attempts = 0;
    transport.on('get_remote_shared_root', () => {
      attempts++;
      if (attempts === 2) throw 'Network error: timed out';
      return null;
    });
    await startLayout();
    expect(attempts).toBe(1);
    await settle(layoutDelays.discoveryRetry);
    expect(attempts).toBe(2);
    expect(logs.debug).toHaveBeenCalledWith('Shared root discovery attempt 2 failed:', 'Network error: timed out');
    await settle(layoutDelays.discoveryRetry);
    expect(attempts).toBe(3);
    expect(logs.warn).toHaveBeenCalledWith('Could not auto-discover shared root after 3 attempts');
    await settle(60_000);
    expect(attempts).toBe(3);
    // Once per window, whatever the status does afterwards.
    stores.syncStatus.set(status({ sync_enabled: true, running: true }));
    await settle(60_000);
    expect(attempts).toBe(3);
  });

  it('sets a root the server knows once the user confirms it, pins it, reloads the folders and signals the library', async () => {
    transport.on('get_remote_shared_root', 'D:\\OneDrive\\Photos');
    transport.on('set_shared_root', null);
    transport.on('pin_shared_folder', null);
    transport.on('get_sources', []);
    const confirm = vi.spyOn(notices, 'ask').mockResolvedValue(true);
    const before = get(stores.libraryVersion);
    await startLayout();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(confirm.mock.calls[0][0]).toContain('Another PC set the shared photo folder to:\n\nD:\\OneDrive\\Photos\n\n');
    expect(transport.callsOf('set_shared_root')).toEqual([{ path: 'D:\\OneDrive\\Photos' }]);
    expect(logs.debug).toHaveBeenCalledWith('Auto-discovered shared root from WordPress:', 'D:\\OneDrive\\Photos');
    const order = transport.calls.map((c) => c.command);
    const set = order.indexOf('set_shared_root');
    expect(order.indexOf('pin_shared_folder', set)).toBeGreaterThan(set);
    expect(order.lastIndexOf('get_sources')).toBeGreaterThan(set);
    expect(get(stores.libraryVersion)).toBe(before + 1);
  });

  it('never offers this PC its own root: one chosen while discovery waits is pinned, not asked about', async () => {
    let localRoot: string | null = null;
    transport.on('get_shared_root', () => localRoot);
    transport.on('pin_shared_folder', null);
    // The server learns the root only after the user chose it in the sync settings.
    transport.on('get_remote_shared_root', () => localRoot);
    const ask = vi.spyOn(notices, 'ask').mockResolvedValue(true);
    await startLayout();
    expect(transport.callsOf('get_remote_shared_root')).toHaveLength(1);
    localRoot = '/home/me/Photos';
    await settle(layoutDelays.discoveryRetry);
    await settle(60_000);
    expect(ask).not.toHaveBeenCalled();
    expect(transport.callsOf('set_shared_root')).toHaveLength(0);
    expect(transport.callsOf('get_remote_shared_root')).toHaveLength(1);
  });

  it('never takes the root silently: a declined offer or a folder missing here changes nothing', async () => {
    transport.on('get_remote_shared_root', '/cloud/Photos');
    transport.on('set_shared_root', ({ path }: Record<string, unknown>) => {
      throw `Shared root folder does not exist: ${path}`;
    });
    transport.on('pin_shared_folder', null);
    const alert = vi.spyOn(notices, 'notify').mockImplementation(() => {});
    const cases = [
      { confirmed: false, tried: 0, alerted: [] as string[] },
      { confirmed: true, tried: 1, alerted: ['Could not use the shared folder: Shared root folder does not exist: /cloud/Photos'] },
    ];
    for (const c of cases) {
      transport.calls = [];
      alert.mockClear();
      vi.spyOn(notices, 'ask').mockResolvedValue(c.confirmed);
      layout?.dispose();
      await startLayout();
      await settle(60_000);
      expect(transport.callsOf('get_remote_shared_root')).toHaveLength(1);
      expect(transport.callsOf('set_shared_root')).toHaveLength(c.tried);
      expect(transport.callsOf('pin_shared_folder')).toHaveLength(0);
      expect(alert.mock.calls.map((call) => call[0])).toEqual(c.alerted);
    }
  });

  it('shows a failure to store the root', async () => {
    transport.on('get_remote_shared_root', '/root');
    transport.on('set_shared_root', () => {
      throw 'DB error: disk I/O error';
    });
    vi.spyOn(notices, 'ask').mockResolvedValue(true);
    const alert = vi.spyOn(notices, 'notify').mockImplementation(() => {});
    await startLayout();
    expect(alert).toHaveBeenCalledWith('Could not use the shared folder: DB error: disk I/O error', 'error');
    expect(transport.callsOf('pin_shared_folder')).toHaveLength(0);
  });

  it('logs any other failure', async () => {
    transport.on('get_shared_root', () => {
      throw 'DB error: locked';
    });
    await startLayout();
    expect(logs.error).toHaveBeenCalledWith('Failed to auto-discover shared root:', 'DB error: locked');
  });
});

describe('ffmpeg', () => {
  it('downloads a missing ffmpeg at once and follows its events', async () => {
    transport.on('check_ffmpeg', { available: false });
    transport.on('download_ffmpeg', null);
    transport.on('reset_video_thumbnail_failures', () => {
      throw 'no';
    });
    await startLayout();
    expect(layout.ffmpegState).toBe('downloading');
    expect(layout.ffmpegMessage).toBe('Downloading ffmpeg for video support...');
    expect(transport.callsOf('download_ffmpeg')).toHaveLength(1);

    transport.emit('ffmpeg-download-progress', { bytes_downloaded: 1, message: 'Downloading ffmpeg... 0 / 0 MB', phase: 'downloading', total_bytes: 3 });
    expect(layout.ffmpegPercent).toBe(33);
    expect(layout.ffmpegMessage).toBe('Downloading ffmpeg... 0 / 0 MB');
    transport.emit('ffmpeg-download-progress', { phase: 'extracting' });
    expect(layout.ffmpegPercent).toBe(0);
    expect(layout.ffmpegMessage).toBe('Downloading ffmpeg...');

    const before = get(stores.libraryVersion);
    transport.emit('ffmpeg-download-complete', { success: true });
    expect(layout.ffmpegState).toBe('done');
    expect(layout.ffmpegMessage).toBe('ffmpeg installed successfully!');
    await settle();
    expect(transport.callsOf('reset_video_thumbnail_failures')).toHaveLength(1);
    expect(get(stores.libraryVersion)).toBe(before + 1);
    await settle(layoutDelays.ffmpegDoneToAvailable);
    expect(layout.ffmpegState).toBe('available');
  });

  it('takes a completion that arrives before the download command answers', async () => {
    transport.on('check_ffmpeg', { available: false });
    transport.on('reset_video_thumbnail_failures', null);
    transport.on('download_ffmpeg', () => {
      transport.emit('ffmpeg-download-complete', { success: true });
      return null;
    });
    await startLayout();
    expect(layout.ffmpegState).toBe('done');
  });

  it('shows a failed download and logs a failed start', async () => {
    transport.on('check_ffmpeg', { available: false });
    transport.on('download_ffmpeg', null);
    await startLayout();
    transport.emit('ffmpeg-download-complete', { success: false, error: 'HTTP 404' });
    expect(layout.ffmpegState).toBe('missing');
    expect(layout.ffmpegMessage).toBe('ffmpeg download failed: HTTP 404');
    transport.emit('ffmpeg-download-complete', { success: false });
    expect(layout.ffmpegMessage).toBe('ffmpeg download failed: unknown error');

    layout.dispose();
    transport.reset();
    transport.on('check_ffmpeg', { available: false });
    transport.on('download_ffmpeg', () => {
      throw 'ffmpeg download already in progress';
    });
    await startLayout();
    expect(layout.ffmpegState).toBe('missing');
    expect(layout.ffmpegMessage).toBe('');
    expect(logs.error).toHaveBeenCalledWith('Failed to start ffmpeg download:', 'ffmpeg download already in progress');
  });
});

describe('sync banner', () => {
  const progress = (phase: string, message = phase, current = 0, total = 0) => ({ phase, current, total, message });

  beforeEach(() => {
    transport.on('get_albums', []);
    transport.on('get_tags', []);
    transport.on('get_sources', []);
  });

  it.each([
    ['initial_push', true],
    ['initial_pull', true],
    ['applying_changes', true],
    ['reconciling', true],
    ['reconcile_done', false],
    ['idle', false],
  ])('phase %s shown: %s', async (phase, shown) => {
    await startLayout();
    transport.emit('sync-progress', progress(phase));
    expect(layout.syncBanner?.phase ?? null).toBe(shown ? phase : null);
    await settle(60_000);
    expect(layout.syncBanner?.phase ?? null).toBe(shown ? phase : null);
  });

  it.each([
    ['initial_push_complete', 'Pushed 3', 'Pushed 3', layoutDelays.syncBannerLong, true],
    ['initial_pull_complete', 'Downloaded 3 items from cloud', 'Pull complete!', layoutDelays.syncBannerLong, true],
    ['post_pull_complete', 'x', 'Sync complete!', layoutDelays.syncBannerLong, true],
    ['applying_changes_complete', 'Applied 2', 'Applied 2', layoutDelays.syncBannerShort, false],
  ])('%s shows "%s" as "%s" and clears it later', async (phase, message, shownText, delay, reloads) => {
    await startLayout();
    const loads = transport.callsOf('get_albums').length;
    transport.emit('sync-progress', progress(phase, message));
    expect(layout.syncBanner?.message).toBe(shownText);
    await settle(delay - 1);
    expect(layout.syncBanner).not.toBeNull();
    await settle(1);
    expect(layout.syncBanner).toBeNull();
    expect(transport.callsOf('get_albums').length > loads).toBe(reloads);
  });

  it('a scheduled clearing clears whatever the banner shows then', async () => {
    await startLayout();
    transport.emit('sync-progress', progress('applying_changes_complete'));
    await settle(1000);
    transport.emit('sync-progress', progress('applying_changes'));
    expect(layout.syncBanner?.phase).toBe('applying_changes');
    await settle(layoutDelays.syncBannerShort - 1000);
    expect(layout.syncBanner).toBeNull();
  });

  it('post_pull_complete resets video thumbnail failures only when ffmpeg is there', async () => {
    transport.on('reset_video_thumbnail_failures', null);
    transport.on('check_ffmpeg', { available: false });
    transport.on('download_ffmpeg', null);
    await startLayout();
    transport.emit('sync-progress', progress('post_pull_complete'));
    await settle();
    expect(transport.callsOf('reset_video_thumbnail_failures')).toHaveLength(0);

    layout.dispose();
    transport.on('check_ffmpeg', { available: true });
    await startLayout();
    const before = get(stores.libraryVersion);
    transport.emit('sync-progress', progress('post_pull_complete'));
    await settle();
    expect(transport.callsOf('reset_video_thumbnail_failures')).toHaveLength(1);
    expect(get(stores.libraryVersion)).toBe(before + 1);
  });

  it('sync-update clears an applying_changes banner and reloads the trash count, albums, then tags', async () => {
    await startLayout();
    transport.emit('sync-progress', progress('applying_changes'));
    transport.calls = [];
    transport.emit('sync-update', { changes_applied: 2 });
    expect(layout.syncBanner).toBeNull();
    await settle();
    expect(transport.calls.map((c) => c.command)).toEqual(['get_trash_count', 'get_albums', 'get_tags']);

    transport.emit('sync-progress', progress('initial_pull'));
    transport.emit('sync-update', { changes_applied: 1 });
    expect(layout.syncBanner?.phase).toBe('initial_pull');
  });
});

describe('menus and actions', () => {
  it('a label opens its menu and closes it when it is the open one', () => {
    layout = new AppLayoutState();
    layout.toggleMenu('file');
    expect(layout.openMenu).toBe('file');
    layout.toggleMenu('view');
    expect(layout.openMenu).toBe('view');
    layout.toggleMenu('view');
    expect(layout.openMenu).toBeNull();
  });

  it('the store flags and dialogs are set by their actions', () => {
    layout = new AppLayoutState();
    layout.openSlideshowSettings();
    layout.openDuplicateManager();
    layout.regenerateThumbnails();
    layout.openDeviceImport();
    layout.openSyncSettings();
    layout.showUpdateDialog();
    expect(get(stores.showSlideshowSettings)).toBe(true);
    expect(get(stores.showDuplicateManager)).toBe(true);
    expect(get(stores.triggerRegenThumbnails)).toBe(true);
    expect([layout.deviceImportOpen, layout.syncSettingsOpen, layout.updateDialogShown]).toEqual([true, true, true]);
  });

  it('the thumbnail cleanup reports its figures, or its failure, in a notice', async () => {
    const alert = vi.spyOn(notices, 'notify').mockImplementation(() => {});
    layout = new AppLayoutState();
    transport.on('cleanup_orphaned_thumbnails', {
      thumbnails_checked: 120,
      thumbnails_deleted: 3,
      previews_checked: 40,
      previews_deleted: 1,
      bytes_freed: 1572864,
    });
    await layout.cleanupThumbnails();
    expect(alert).toHaveBeenLastCalledWith(
      'Cleanup complete:\n• Thumbnails: deleted 3 of 120 checked\n• Previews: deleted 1 of 40 checked\n• Space freed: 1.5 MB',
    );
    transport.on('cleanup_orphaned_thumbnails', () => {
      throw 'Database error: locked';
    });
    await layout.cleanupThumbnails();
    expect(alert).toHaveBeenLastCalledWith('Cleanup failed: Database error: locked', 'error');
    alert.mockRestore();
  });
});
