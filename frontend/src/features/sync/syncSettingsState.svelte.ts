// The sync settings dialog's state: the shared root (and a root that another PC chose, while this
// one has none), the sync counts, the progress of an initial push or pull, and the actions, each
// with its own busy flag. While the dialog is open the status and counts are refreshed every 3
// seconds and `sync-progress` is followed; `close` ends both.
import {
  errorMessage,
  forceRepull,
  getRemoteSharedRoot,
  getSharedRoot,
  getSyncServerUrl,
  getSyncStats,
  listen,
  pickFolder,
  resetSyncState,
  setSharedRoot,
  startSync,
  stopSync,
  type SyncProgress,
  type SyncStats,
  type UnlistenFn,
} from '../../lib/api';
import { loadSources, loadSyncStatus, signalLibraryUpdate, syncStatus } from '../../lib/stores';
import { get } from 'svelte/store';
import { TimerSet } from '../../lib/timers';
import { notices } from '../../lib/notices.svelte';

/** The waits of the dialog, in milliseconds. */
export const syncSettingsDelays = {
  refresh: 3000,
  afterToggle: 500,
  clearProgress: 3000,
};

/** The command line that joins this PC to a sync server (with the program closed). */
export const CONFIGURE_SYNC_COMMAND = 'velvio --configure-sync URL [--device-name NAME] [--device-id N]';

export const RESYNC_QUESTION = [
  'This will clear all sync mappings and re-push your entire library to the server.',
  'Your local photos, thumbnails, and EXIF data are NOT affected.',
  'Continue?',
].join('\n\n');

/** The re-pull's question; it names the local changes that the wipe would drop before they were sent. */
export function repullQuestion(unsentChanges: number): string {
  const paragraphs = [
    'This will DELETE all media from the local database and re-download everything from the server.',
    'Use this after Force Re-sync on the original PC to get corrected file paths.',
    'Your actual files on disk are NOT affected.',
  ];
  if (unsentChanges > 0) {
    const changes = `${unsentChanges.toLocaleString()} local change${unsentChanges === 1 ? '' : 's'}`;
    paragraphs.push(`${changes} not yet sent to the server will be lost.`);
  }
  paragraphs.push('Continue?');
  return paragraphs.join('\n\n');
}

/** The phases whose progress draws a bar. */
const barPhases = new Set(['initial_push', 'initial_pull']);

/** Whether the progress shows a bar, and how full (a whole percent). */
export function progressBar(progress: SyncProgress | null): number | null {
  if (!progress || !barPhases.has(progress.phase) || !(progress.total > 0)) return null;
  return Math.round((progress.current / progress.total) * 100);
}

export class SyncSettingsState {
  sharedRoot = $state<string | null>(null);
  remoteRoot = $state<string | null>(null);
  serverUrl = $state<string | null>(null);
  /** Whether a sync server is configured; null until the address is read (a failed read counts as configured). */
  configured = $state<boolean | null>(null);
  stats = $state<SyncStats | null>(null);
  progress = $state<SyncProgress | null>(null);
  error = $state<string | null>(null);
  toggling = $state(false);
  resyncing = $state(false);
  repulling = $state(false);

  private stops: UnlistenFn[] = [];
  private timers = new TimerSet();
  private closed = false;

  /** The loads of an opening dialog, the 3-second refresh and the progress listener. */
  open(): Promise<unknown> {
    const steps = [this.loadSharedRoot(), loadSyncStatus(), this.loadStats(), this.loadServerUrl()];
    this.refreshLater();
    steps.push(
      listen('sync-progress', (e) => this.onProgress(e.payload)).then((stop) => {
        if (this.closed) stop();
        else this.stops.push(stop);
      }),
    );
    return Promise.all(steps);
  }

  close(): void {
    this.closed = true;
    for (const stop of this.stops.splice(0)) stop();
    this.timers.clear();
  }

  private later(ms: number, action: () => void): void {
    this.timers.later(ms, action);
  }

  private wait(ms: number): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  private refreshLater(): void {
    this.later(syncSettingsDelays.refresh, () => {
      void Promise.all([loadSyncStatus(), this.loadStats()]).finally(() => this.refreshLater());
    });
  }

  onProgress(progress: SyncProgress): void {
    this.progress = progress;
    if (progress.phase === 'initial_push_complete' || progress.phase === 'initial_pull_complete') {
      void this.loadStats();
      void this.loadSharedRoot();
      this.later(syncSettingsDelays.clearProgress, () => (this.progress = null));
    }
  }

  // ---- Loads (failures are logged and leave the old values) ----------------------------

  async loadStats(): Promise<void> {
    try {
      this.stats = await getSyncStats();
    } catch (e) {
      console.error('Failed to load sync stats:', errorMessage(e));
    }
  }

  async loadSharedRoot(): Promise<void> {
    try {
      this.sharedRoot = await getSharedRoot();
    } catch (e) {
      console.error('Failed to load shared root:', errorMessage(e));
      return;
    }
    if (this.sharedRoot) return;
    try {
      const remote = await getRemoteSharedRoot();
      if (remote && !this.sharedRoot) this.remoteRoot = remote;
    } catch (e) {
      console.error('Failed to load remote shared root:', errorMessage(e));
    }
  }

  private async loadServerUrl(): Promise<void> {
    try {
      this.serverUrl = await getSyncServerUrl();
      this.configured = this.serverUrl !== null;
    } catch (e) {
      console.error('Failed to load sync server address:', errorMessage(e));
      this.configured = true;
    }
  }

  // ---- Actions ---------------------------------------------------------------------------

  /** "Use this path": the root another PC chose; the back end refuses a folder that is not here. */
  async useRemoteRoot(): Promise<void> {
    const path = this.remoteRoot;
    if (!path) return;
    this.error = null;
    try {
      await setSharedRoot(path);
      this.sharedRoot = path;
      this.remoteRoot = null;
    } catch (e) {
      this.error = errorMessage(e);
      return;
    }
    await this.showNewRoot();
  }

  async browse(): Promise<void> {
    try {
      const path = await pickFolder('Select shared photo folder');
      if (!path) return;
      await setSharedRoot(path);
      this.sharedRoot = path;
      this.remoteRoot = null;
    } catch (e) {
      console.error('Failed to set shared root:', errorMessage(e));
      return;
    }
    await this.showNewRoot();
  }

  /** A new root may have become a folder of the library: the sidebar and the grid reload. */
  private async showNewRoot(): Promise<void> {
    await loadSources();
    signalLibraryUpdate();
  }

  async toggleSync(): Promise<void> {
    if (this.toggling) return;
    this.toggling = true;
    this.error = null;
    try {
      if (get(syncStatus)?.running) await stopSync();
      else await startSync();
      await this.wait(syncSettingsDelays.afterToggle);
      await loadSyncStatus();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.toggling = false;
    }
  }

  async forceResync(): Promise<void> {
    if (this.resyncing || !(await notices.ask(RESYNC_QUESTION, { title: 'Force Full Resync?', confirmLabel: 'Resync' }))) return;
    this.resyncing = true;
    this.error = null;
    try {
      await resetSyncState();
      await loadSyncStatus();
      await this.loadStats();
      await startSync();
      await this.wait(syncSettingsDelays.afterToggle);
      await loadSyncStatus();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.resyncing = false;
    }
  }

  async forceRepull(): Promise<void> {
    if (this.repulling) return;
    // The count of unsent changes is taken afresh: the wipe drops what is still queued now.
    await this.loadStats();
    if (!(await notices.ask(repullQuestion(this.stats?.unsent_changes ?? 0), { title: 'Pull Everything Again?', confirmLabel: 'Pull Again', danger: true })))
      return;
    this.repulling = true;
    this.error = null;
    try {
      await forceRepull();
      await loadSyncStatus();
      await this.loadStats();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.repulling = false;
    }
  }
}
