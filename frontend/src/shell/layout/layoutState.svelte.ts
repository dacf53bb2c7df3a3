// What the application layout holds and does beside drawing: the start-up sequence, the
// automatic sync start, the discovery of the shared root on a new PC, the ffmpeg check and
// download, and the banners that events drive. Components read its fields; the timers and
// subscriptions it makes end with `dispose`.
import {
  checkFfmpeg,
  cleanupOrphanedThumbnails,
  downloadFfmpeg,
  errorMessage,
  getRemoteSharedRoot,
  getSharedRoot,
  getTrashCount,
  listen,
  pinSharedFolder,
  resetVideoThumbnailFailures,
  startSync,
  type FfmpegDownloadProgress,
  type FfmpegDownloadResult,
  type SyncProgress,
  type SyncStatus,
  type UnlistenFn,
} from '../../lib/api';
import {
  loadAlbums,
  loadSources,
  loadSyncStatus,
  loadTags,
  showDuplicateManager,
  showSlideshowSettings,
  signalLibraryUpdate,
  syncStatus,
  triggerAddFolder,
  triggerRegenThumbnails,
  libraryVersion,
} from '../../lib/stores';
import { get } from 'svelte/store';
import { TimerSet } from '../../lib/timers';
import { ignoreError } from '../../lib/ignoreError';
import { offerRemoteSharedRoot } from '../../features/sync/sharedRootOffer';
import { notices } from '../../lib/notices.svelte';

export type MenuName = 'file' | 'view' | 'settings' | 'help';
export type FfmpegState = 'checking' | 'available' | 'missing' | 'downloading' | 'done';

export interface RescanBannerState {
  filesFound: number;
  filesAdded: number;
  complete: boolean;
}

/** The waits of the layout, in milliseconds. */
export const layoutDelays = {
  syncStatusPoll: 3000,
  syncStatusPolls: 10,
  discoveryRetry: 5000,
  discoveryAttempts: 3,
  ffmpegDoneToAvailable: 3000,
  syncBannerShort: 3000,
  syncBannerLong: 5000,
};

/** The sync phases the banner shows; the others leave it as it is. */
const shownPhases = new Set([
  'initial_push',
  'initial_pull',
  'applying_changes',
  'reconciling',
  'applying_changes_complete',
  'initial_push_complete',
  'initial_pull_complete',
  'post_pull_complete',
]);

export class AppLayoutState {
  openMenu = $state<MenuName | null>(null);
  syncBanner = $state<SyncProgress | null>(null);
  rescanBanner = $state<RescanBannerState | null>(null);
  ffmpegState = $state<FfmpegState>('checking');
  ffmpegMessage = $state('');
  ffmpegPercent = $state(0);
  trashCount = $state(0);
  deviceImportOpen = $state(false);
  syncSettingsOpen = $state(false);
  updateDialogShown = $state(false);
  discoveryStarted = false;

  private stops: UnlistenFn[] = [];
  private storeStops: (() => void)[] = [];
  private timers = new TimerSet();
  private disposed = false;
  private ffmpegSubscribed: Promise<void> | null = null;
  private startingSync = false;

  /** `onAddFolder` runs the sidebar's add-folder flow when the library page asks for it. */
  constructor(private readonly onAddFolder: () => void = () => {}) {}

  // ---- Lifetime ------------------------------------------------------------------------

  /** The ffmpeg subscriptions, made when the layout is created. */
  subscribeFfmpeg(): Promise<void> {
    this.ffmpegSubscribed ??= Promise.all([
      listen('ffmpeg-download-progress', (e) => this.onFfmpegProgress(e.payload)),
      listen('ffmpeg-download-complete', (e) => this.onFfmpegComplete(e.payload)),
    ]).then((stops) => this.keep(stops));
    return this.ffmpegSubscribed;
  }

  /** The start-up sequence, once the layout is mounted. Its steps do not wait for each other. */
  start(): Promise<unknown> {
    const steps: Promise<unknown>[] = [];
    // 1. The lists, the trash count and the sync status.
    steps.push(loadAlbums(), loadTags(), loadSources(), this.refreshTrashCount(), loadSyncStatus());
    // 2. A shared root that is set locally gets pinned.
    steps.push(this.pinSharedRootIfSet());
    // 3. The events that reload lists and drive the sync banner.
    steps.push(
      Promise.all([
        listen('watcher-file-added', () => this.onWatcherFileAdded()),
        listen('sync-progress', (e) => this.onSyncProgress(e.payload)),
        listen('sync-update', () => void this.onSyncUpdate()),
      ]).then((stops) => this.keep(stops)),
    );
    // Whatever moves items (trash, restore, purge, deletion, duplicates, sync) bumps the library
    // version: the trash badge and the sidebar's counts (of live items) follow it.
    let first = true;
    this.storeStops.push(
      libraryVersion.subscribe(() => {
        if (first) first = false;
        else void Promise.all([this.refreshTrashCount(), loadSources(), loadAlbums(), loadTags()]);
      }),
    );
    // 4. Automatic sync start and shared-root discovery follow the sync status.
    this.storeStops.push(syncStatus.subscribe((status) => this.onSyncStatus(status)));
    // 5. ffmpeg, once its events can be received.
    steps.push(this.subscribeFfmpeg().then(() => this.checkFfmpegOnce()));
    // 6. Add-folder requests, a pending one included.
    this.storeStops.push(
      triggerAddFolder.subscribe((requested) => {
        if (!requested) return;
        triggerAddFolder.set(false);
        this.onAddFolder();
      }),
    );
    return Promise.all(steps);
  }

  dispose(): void {
    this.disposed = true;
    for (const stop of this.stops.splice(0)) stop();
    for (const stop of this.storeStops.splice(0)) stop();
    this.timers.clear();
  }

  private keep(stops: UnlistenFn[]): void {
    if (this.disposed) for (const stop of stops) stop();
    else this.stops.push(...stops);
  }

  private later(ms: number, action: () => void): void {
    this.timers.later(ms, action);
  }

  /** Resolves after `ms`, or never when the layout is taken down first. */
  private wait(ms: number): Promise<void> {
    return new Promise((resolve) => this.later(ms, resolve));
  }

  // ---- Trash count and shared root -------------------------------------------------------

  /** Reloads the trash badge; a failure counts as an empty trash. */
  async refreshTrashCount(): Promise<void> {
    try {
      this.trashCount = await getTrashCount();
    } catch (e) {
      this.trashCount = ignoreError(e, 'Trash badge unreadable: shown as empty', 0);
    }
  }

  private async pinSharedRootIfSet(): Promise<void> {
    try {
      if (await getSharedRoot()) await pinSharedFolder();
    } catch (e) {
      console.debug('Pin shared folder:', errorMessage(e));
    }
  }

  // ---- Sync ------------------------------------------------------------------------------

  private onSyncStatus(status: SyncStatus | null): void {
    if (!status || this.disposed) return;
    if (status.sync_enabled && !status.running && !this.startingSync) void this.autoStartSync();
    if (status.sync_enabled && !this.discoveryStarted) {
      this.discoveryStarted = true;
      void this.discoverSharedRoot();
    }
  }

  private async autoStartSync(): Promise<void> {
    this.startingSync = true;
    try {
      await startSync();
    } catch (e) {
      console.error('Failed to auto-start sync:', errorMessage(e));
      return;
    } finally {
      this.startingSync = false;
    }
    for (let poll = 0; poll < layoutDelays.syncStatusPolls; poll++) {
      await this.wait(layoutDelays.syncStatusPoll);
      await loadSyncStatus();
      if (get(syncStatus)?.connected) return;
    }
  }

  private async discoverSharedRoot(): Promise<void> {
    try {
      for (let attempt = 1; attempt <= layoutDelays.discoveryAttempts; attempt++) {
        if (attempt > 1) await this.wait(layoutDelays.discoveryRetry);
        // Asked again before every look at the server and before an offer: a root the user chose
        // meanwhile is this PC's own, which the server then reports back, and is never offered.
        if (await this.ownRootPinned()) return;
        let remote: string | null;
        try {
          remote = await getRemoteSharedRoot();
        } catch (e) {
          console.debug(`Shared root discovery attempt ${attempt} failed:`, errorMessage(e));
          continue;
        }
        if (remote) {
          console.debug('Auto-discovered shared root from WordPress:', remote);
          if (await this.ownRootPinned()) return;
          // Never taken silently: the user confirms it, and the folder must already be here.
          if (this.disposed || !(await offerRemoteSharedRoot(remote))) return;
          await this.pinQuietly();
          await loadSources();
          signalLibraryUpdate();
          return;
        }
      }
      console.warn('Could not auto-discover shared root after 3 attempts');
    } catch (e) {
      console.error('Failed to auto-discover shared root:', errorMessage(e));
    }
  }

  /** True when this PC has a shared root, which is then pinned. */
  private async ownRootPinned(): Promise<boolean> {
    if (!(await getSharedRoot())) return false;
    await this.pinQuietly();
    return true;
  }

  private async pinQuietly(): Promise<void> {
    try {
      await pinSharedFolder();
    } catch (e) {
      console.debug('Pin shared folder:', errorMessage(e));
    }
  }

  onSyncProgress(progress: SyncProgress): void {
    if (!shownPhases.has(progress.phase)) return;
    const reload = () => {
      void loadSources();
      void loadAlbums();
      void loadTags();
    };
    switch (progress.phase) {
      case 'applying_changes_complete':
        this.syncBanner = progress;
        this.later(layoutDelays.syncBannerShort, () => (this.syncBanner = null));
        break;
      case 'initial_push_complete':
        this.syncBanner = progress;
        this.later(layoutDelays.syncBannerLong, () => (this.syncBanner = null));
        reload();
        break;
      case 'initial_pull_complete':
        this.syncBanner = { ...progress, message: 'Pull complete!' };
        this.later(layoutDelays.syncBannerLong, () => (this.syncBanner = null));
        reload();
        break;
      case 'post_pull_complete':
        this.syncBanner = { ...progress, message: 'Sync complete!' };
        this.later(layoutDelays.syncBannerLong, () => (this.syncBanner = null));
        reload();
        if (this.ffmpegState === 'available' || this.ffmpegState === 'done') {
          resetVideoThumbnailFailures()
            .then(() => signalLibraryUpdate())
            .catch((e) => ignoreError(e, 'Failed video thumbnails not reset after the sync: they stay failed'));
        }
        break;
      default:
        this.syncBanner = progress;
    }
  }

  private async onSyncUpdate(): Promise<void> {
    if (this.syncBanner?.phase === 'applying_changes') this.syncBanner = null;
    void this.refreshTrashCount();
    await loadAlbums();
    await loadTags();
  }

  /** The folders' counts reload with the library version. */
  private onWatcherFileAdded(): void {
    signalLibraryUpdate();
  }

  // ---- ffmpeg ----------------------------------------------------------------------------

  private async checkFfmpegOnce(): Promise<void> {
    if (this.ffmpegState !== 'checking') return;
    let available: boolean;
    try {
      available = (await checkFfmpeg()).available;
    } catch (e) {
      console.error('Failed to check ffmpeg:', errorMessage(e));
      this.ffmpegState = 'missing';
      return;
    }
    if (available) {
      this.ffmpegState = 'available';
      return;
    }
    this.ffmpegState = 'missing';
    this.ffmpegMessage = 'Downloading ffmpeg for video support...';
    this.ffmpegState = 'downloading';
    try {
      // Its completion may arrive before this answer; the events alone move the state on.
      await downloadFfmpeg();
    } catch (e) {
      console.error('Failed to start ffmpeg download:', errorMessage(e));
      if (this.ffmpegState === 'downloading') {
        this.ffmpegState = 'missing';
        this.ffmpegMessage = '';
      }
    }
  }

  private onFfmpegProgress(progress: FfmpegDownloadProgress): void {
    this.ffmpegMessage = progress.message || 'Downloading ffmpeg...';
    const total = progress.total_bytes ?? 0;
    this.ffmpegPercent = total > 0 ? Math.round(((progress.bytes_downloaded ?? 0) / total) * 100) : 0;
  }

  private onFfmpegComplete(result: FfmpegDownloadResult): void {
    if (result.success) {
      this.ffmpegState = 'done';
      this.ffmpegMessage = 'ffmpeg installed successfully!';
      this.later(layoutDelays.ffmpegDoneToAvailable, () => (this.ffmpegState = 'available'));
      resetVideoThumbnailFailures()
        .catch((e) => ignoreError(e, 'Failed video thumbnails not reset after the ffmpeg install: they stay failed'))
        .then(() => signalLibraryUpdate());
    } else {
      this.ffmpegState = 'missing';
      this.ffmpegMessage = `ffmpeg download failed: ${result.error || 'unknown error'}`;
    }
  }

  // ---- Menus and toolbar -----------------------------------------------------------------

  toggleMenu(menu: MenuName): void {
    this.openMenu = this.openMenu === menu ? null : menu;
  }

  /** Opens `menu` (closing any other): the arrow keys move from menu to menu. */
  showMenu(menu: MenuName): void {
    this.openMenu = menu;
  }

  closeMenu(): void {
    this.openMenu = null;
  }

  openDeviceImport(): void {
    this.deviceImportOpen = true;
  }

  openSyncSettings(): void {
    this.syncSettingsOpen = true;
  }

  openSlideshowSettings(): void {
    showSlideshowSettings.set(true);
  }

  openDuplicateManager(): void {
    showDuplicateManager.set(true);
  }

  regenerateThumbnails(): void {
    triggerRegenThumbnails.set(true);
  }

  showUpdateDialog(): void {
    this.updateDialogShown = true;
  }

  /** Deletes thumbnails and previews that belong to no item and tells the user what went. */
  async cleanupThumbnails(): Promise<void> {
    try {
      const r = await cleanupOrphanedThumbnails();
      const megabytes = (r.bytes_freed / 1024 / 1024).toFixed(1);
      notices.notify(
        [
          'Cleanup complete:',
          `• Thumbnails: deleted ${r.thumbnails_deleted} of ${r.thumbnails_checked} checked`,
          `• Previews: deleted ${r.previews_deleted} of ${r.previews_checked} checked`,
          `• Space freed: ${megabytes} MB`,
        ].join('\n'),
      );
    } catch (e) {
      notices.notify(`Cleanup failed: ${errorMessage(e)}`, 'error');
    }
  }
}
