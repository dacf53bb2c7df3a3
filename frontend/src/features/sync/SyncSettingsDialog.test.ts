import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { syncStatus } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import * as stores from '../../lib/stores';
import SyncSettingsDialog from './SyncSettingsDialog.svelte';
import { SyncSettingsState, progressBar, repullQuestion, syncSettingsDelays } from './syncSettingsState.svelte';
import { notices } from '../../lib/notices.svelte';

const status = syncStatus;
const stats = (over: Record<string, number> = {}) => ({
  total_media: 1200,
  synced_media: 1100,
  synced_tags: 3,
  synced_albums: 2,
  unsent_changes: 0,
  ...over,
});

beforeEach(() => {
  transport.reset();
  stores.syncStatus.set(null);
  transport.on('get_sync_status', status({ running: true, connected: true }));
  transport.on('get_sync_stats', stats());
  transport.on('get_shared_root', '/home/ann/OneDrive/Photos');
  transport.on('get_remote_shared_root', null);
  transport.on('get_sync_server_url', 'https://photos.example.com');
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Lets every pending promise chain and due timer run (fake timers). */
async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

describe('SyncSettingsDialog', () => {
  it('shows the status, the server address, the counts and the shared folder', async () => {
    render(SyncSettingsDialog, { onClose: vi.fn() });
    await waitFor(() => expect(screen.getByTestId('sync-stats')).toBeTruthy());
    expect(screen.getByTestId('sync-dialog-status').textContent).toContain('Connected and syncing');
    expect(screen.getByTestId('sync-server-url').textContent).toBe('https://photos.example.com');
    const counts = screen.getByTestId('sync-stats').textContent!;
    expect(counts).toContain(`${(1100).toLocaleString()} / ${(1200).toLocaleString()}`);
    expect(counts).toContain('Synced Tags');
    expect(screen.getByTestId('shared-root').textContent).toBe('/home/ann/OneDrive/Photos');
    expect(screen.getByRole('button', { name: 'Stop Sync' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Force Re-sync' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Force Re-pull' })).toBeTruthy();
    // A local root is set: the server is not asked for one.
    expect(transport.callsOf('get_remote_shared_root')).toHaveLength(0);
  });

  // What this PC does at launch follows its own setting; no cloud client is named.
  it.each([
    [true, 'Sync is on for this PC: Velvio starts it each time it opens, until you stop it here.'],
    [false, 'Sync is off for this PC: it runs only once you start it here, and then each time Velvio opens.'],
  ])('sync enabled %s: the control says what this PC does', async (enabled, text) => {
    transport.on('get_sync_status', status({ running: false, connected: false, sync_enabled: enabled }));
    transport.on('get_shared_root', '/home/ann/Shared/Photos');
    render(SyncSettingsDialog, { onClose: vi.fn() });
    await waitFor(() => expect(screen.getByTestId('sync-control').textContent).toContain(text));
    const dialog = screen.getByRole('dialog').textContent!;
    expect(dialog).not.toContain('when the app launches');
    expect(dialog).not.toContain('OneDrive');
  });

  it.each([
    [{ synced_media: 0 }, false, false, false],
    [{ synced_tags: 0 }, true, false, true],
    [{ synced_albums: 0 }, true, true, false],
  ])('stats %o: block %s, tags %s, albums %s', async (over, block, tagsLine, albumsLine) => {
    transport.on('get_sync_stats', stats(over));
    render(SyncSettingsDialog, { onClose: vi.fn() });
    await waitFor(() => expect(transport.callsOf('get_sync_stats').length).toBeGreaterThan(0));
    await tick();
    await waitFor(() => expect(screen.queryByTestId('sync-stats') !== null).toBe(block));
    expect(screen.queryByText('Synced Tags') !== null).toBe(tagsLine);
    expect(screen.queryByText('Synced Albums') !== null).toBe(albumsLine);
  });

  it('offers the root another PC chose and shows the refusal of a folder that is not here', async () => {
    transport.on('get_shared_root', null);
    transport.on('get_remote_shared_root', '/cloud/Photos');
    let present = false;
    transport.on('set_shared_root', ({ path }: Record<string, unknown>) => {
      if (!present) throw `Shared root folder does not exist: ${path}`;
      return null;
    });
    render(SyncSettingsDialog, { onClose: vi.fn() });
    await waitFor(() => expect(screen.getByTestId('remote-root-hint').textContent).toContain('/cloud/Photos'));
    expect(screen.getByTestId('shared-root').textContent).toBe('Not set');

    await fireEvent.click(screen.getByRole('button', { name: 'Use this path' }));
    await waitFor(() =>
      expect(screen.getByTestId('sync-dialog-error').textContent).toBe('Shared root folder does not exist: /cloud/Photos'),
    );
    expect(screen.getByTestId('remote-root-hint')).toBeTruthy();
    expect(screen.getByTestId('shared-root').textContent).toBe('Not set');

    present = true;
    await fireEvent.click(screen.getByRole('button', { name: 'Use this path' }));
    await waitFor(() => expect(screen.getByTestId('shared-root').textContent).toBe('/cloud/Photos'));
    expect(transport.callsOf('set_shared_root')).toEqual([{ path: '/cloud/Photos' }, { path: '/cloud/Photos' }]);
    expect(screen.queryByTestId('remote-root-hint')).toBeNull();
    expect(screen.queryByTestId('sync-dialog-error')).toBeNull();
    // The root became a folder of the library: the sidebar's folders reload, after the refusal only not.
    await waitFor(() => expect(transport.callsOf('get_sources')).toHaveLength(1));
  });

  it('shows "Not syncing" after a failed status refresh, "Waiting for the server..." while running unconnected', async () => {
    transport.on('get_sync_status', status({ running: true }));
    render(SyncSettingsDialog, { onClose: vi.fn() });
    await waitFor(() =>
      expect(screen.getByTestId('sync-dialog-status').textContent).toContain('Waiting for the server...'),
    );
    // Stopped, the connection of the last poll is not shown.
    stores.syncStatus.set(status({ running: false, connected: true }));
    await waitFor(() => expect(screen.getByTestId('sync-dialog-status').textContent).toContain('Not syncing'));
    stores.syncStatus.set(status({ running: true }));
    await waitFor(() =>
      expect(screen.getByTestId('sync-dialog-status').textContent).toContain('Waiting for the server...'),
    );
    stores.syncStatus.set(null);
    await waitFor(() => expect(screen.getByTestId('sync-dialog-status').textContent).toContain('Not syncing'));
    expect(screen.getByRole('button', { name: 'Start Sync' })).toBeTruthy();
  });

  it('without a configured server says what to run, and neither "Waiting for the server..." nor the loop\'s error', async () => {
    transport.on('get_sync_server_url', null);
    transport.on(
      'get_sync_status',
      status({ running: true, last_error: 'Sync is not configured: server address or device identity missing' }),
    );
    render(SyncSettingsDialog, { onClose: vi.fn() });
    await waitFor(() => expect(screen.getByTestId('sync-not-configured')).toBeTruthy());
    const section = screen.getByTestId('sync-dialog-status').textContent!;
    expect(section).toContain('Sync is not configured.');
    expect(section).toContain('velvio --configure-sync URL [--device-name NAME] [--device-id N]');
    expect(section).not.toContain('Waiting for the server...');
    expect(screen.queryByText('Last Error')).toBeNull();
    expect(screen.queryByTestId('sync-server-url')).toBeNull();
  });

  it('without a configured server offers no "Start Sync" and says what to run to set it up; a running loop can still be stopped', async () => {
    transport.on('get_sync_server_url', null);
    transport.on('get_sync_status', status({ running: false }));
    render(SyncSettingsDialog, { onClose: vi.fn() });
    await waitFor(() => expect(screen.getByTestId('sync-not-configured')).toBeTruthy());
    expect(screen.queryByRole('button', { name: 'Start Sync' })).toBeNull();
    const control = screen.getByTestId('sync-control').textContent!;
    expect(control).toContain('Sync can start once this PC has a sync server');
    expect(control).toContain('velvio --configure-sync URL');
    // Nothing to re-push to and nothing to pull from: the resets are not offered either.
    expect(screen.queryByRole('button', { name: 'Force Re-sync' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Force Re-pull' })).toBeNull();
    expect(screen.queryByText('Force Re-sync (Push)')).toBeNull();
    stores.syncStatus.set(status({ running: true }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Stop Sync' })).toBeTruthy());
  });
});

describe('SyncSettingsState', () => {
  beforeEach(() => vi.useFakeTimers());

  async function opened() {
    const state = new SyncSettingsState();
    void state.open();
    await settle();
    return state;
  }

  it('refreshes status and counts every 3 seconds while open, and stops when closed', async () => {
    const state = await opened();
    expect(transport.callsOf('get_sync_stats')).toHaveLength(1);
    await settle(syncSettingsDelays.refresh);
    await settle(syncSettingsDelays.refresh);
    expect(transport.callsOf('get_sync_stats')).toHaveLength(3);
    expect(transport.callsOf('get_sync_status')).toHaveLength(3);
    state.close();
    await settle(60_000);
    expect(transport.callsOf('get_sync_stats')).toHaveLength(3);
    expect(transport.listeners.get('sync-progress')?.size ?? 0).toBe(0);
  });

  it('follows sync-progress; a completion reloads counts and root and clears the progress 3 seconds later', async () => {
    const state = await opened();
    transport.emit('sync-progress', { phase: 'initial_pull', current: 50, total: 200, message: 'Downloaded 50 / 200 items' });
    expect(progressBar(state.progress)).toBe(25);
    transport.emit('sync-progress', { phase: 'applying_changes', current: 5, total: 10, message: 'Syncing' });
    expect(progressBar(state.progress)).toBeNull();

    const before = transport.callsOf('get_sync_stats').length;
    transport.emit('sync-progress', { phase: 'initial_pull_complete', current: 200, total: 200, message: 'Downloaded 200 items from cloud' });
    await settle();
    expect(transport.callsOf('get_sync_stats').length).toBe(before + 1);
    expect(transport.callsOf('get_shared_root')).toHaveLength(2);
    await settle(syncSettingsDelays.clearProgress - 1);
    expect(state.progress?.phase).toBe('initial_pull_complete');
    await settle(1);
    expect(state.progress).toBeNull();
    state.close();
  });

  it('keeps the old counts and root when their loads fail', async () => {
    const state = await opened();
    transport.on('get_sync_stats', () => {
      throw 'DB error: locked';
    });
    transport.on('get_shared_root', () => {
      throw 'DB error: locked';
    });
    await state.loadStats();
    await state.loadSharedRoot();
    expect(state.stats?.synced_media).toBe(1100);
    expect(state.sharedRoot).toBe('/home/ann/OneDrive/Photos');
    state.close();
  });

  it('start or stop follows the status, then refreshes it; a failure is shown', async () => {
    transport.on('stop_sync', null);
    transport.on('start_sync', () => {
      throw 'Sync is not configured';
    });
    const state = await opened();
    const toggled = state.toggleSync();
    expect(state.toggling).toBe(true);
    await settle(syncSettingsDelays.afterToggle);
    await toggled;
    expect(transport.callsOf('stop_sync')).toHaveLength(1);
    expect(state.toggling).toBe(false);

    stores.syncStatus.set(status());
    await state.toggleSync();
    expect(state.error).toBe('Sync is not configured');
    state.close();
  });

  it('the re-pull confirmation names the unsent local changes, and cancelling changes nothing', async () => {
    expect(repullQuestion(0)).toBe(
      'This will DELETE all media from the local database and re-download everything from the server.\n\n' +
        'Use this after Force Re-sync on the original PC to get corrected file paths.\n\n' +
        'Your actual files on disk are NOT affected.\n\nContinue?',
    );
    expect(repullQuestion(1)).toContain('NOT affected.\n\n1 local change not yet sent to the server will be lost.\n\nContinue?');

    transport.on('force_repull', null);
    const state = await opened();
    // The count is read when the button is pressed, not from the last refresh.
    transport.on('get_sync_stats', stats({ unsent_changes: 7 }));
    const confirm = vi.spyOn(notices, 'ask').mockResolvedValue(false);
    await state.forceRepull();
    expect(confirm.mock.calls[0][0]).toContain('7 local changes not yet sent to the server will be lost.');
    expect(transport.callsOf('force_repull')).toHaveLength(0);

    confirm.mockResolvedValue(true);
    await state.forceRepull();
    expect(transport.callsOf('force_repull')).toHaveLength(1);
    expect(state.repulling).toBe(false);
    state.close();
  });

  it('force re-sync resets, restarts sync and shows a failure; cancelling does nothing', async () => {
    transport.on('reset_sync_state', null);
    transport.on('start_sync', null);
    const state = await opened();
    const confirm = vi.spyOn(notices, 'ask').mockResolvedValue(false);
    await state.forceResync();
    expect(transport.callsOf('reset_sync_state')).toHaveLength(0);

    confirm.mockResolvedValue(true);
    const run = state.forceResync();
    await settle(syncSettingsDelays.afterToggle);
    await run;
    const order = transport.calls.map((c) => c.command);
    expect(order.indexOf('start_sync')).toBeGreaterThan(order.indexOf('reset_sync_state'));

    transport.on('reset_sync_state', () => {
      throw 'DB error: disk full';
    });
    await state.forceResync();
    expect(state.error).toBe('DB error: disk full');
    expect(state.resyncing).toBe(false);
    state.close();
  });
});
