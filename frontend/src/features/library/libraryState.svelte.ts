// What the library page holds and does beside drawing, one part per concern: the view and its
// counts, the thumbnail work, the selection and its bulk actions, the viewer, the slideshow and
// the page's overlays. This class ties them together: the error box, the grid, the reload that
// several of them ask for, and the events that reload the page. `dispose` ends timers and
// subscriptions.
import {
  errorMessage,
  listen,
  type ReconcileComplete,
  type SyncUpdate,
  type UnlistenFn,
} from '../../lib/api';
import { loadSources } from '../../lib/stores';
import type { GridHandle, LibraryHost } from './host';
import { Overlays } from './overlays.svelte';
import { SelectionActions } from './selectionActions.svelte';
import { SlideshowState } from './slideshowState.svelte';
import { ThumbnailJobs } from './thumbnailJobs.svelte';
import { ViewerState } from './viewerState.svelte';
import { ViewState, libraryDelays } from './viewState.svelte';

export class LibraryState implements LibraryHost {
  error = $state<string | null>(null);
  grid: GridHandle | null = null;
  disposed = false;

  readonly overlays = new Overlays();
  readonly view = new ViewState(this);
  readonly jobs = new ThumbnailJobs(this, this.view);
  readonly selection = new SelectionActions(this, this.view, this.overlays);
  readonly viewer = new ViewerState(this, this.view, this.selection);
  readonly slideshow = new SlideshowState(this, this.selection);

  private syncTimer: ReturnType<typeof setTimeout> | undefined;
  private stops: UnlistenFn[] = [];

  /** The page's own subscriptions, for as long as it lives. */
  async subscribe(): Promise<void> {
    const stops = await Promise.all([
      listen('reconcile-complete', (e) => void this.onReconcileComplete(e.payload)),
      listen('sync-update', (e) => this.onSyncUpdate(e.payload)),
    ]);
    if (this.disposed) stops.forEach((stop) => stop());
    else this.stops.push(...stops);
  }

  dispose(): void {
    this.disposed = true;
    clearTimeout(this.syncTimer);
    this.view.dispose();
    this.jobs.dispose();
    for (const stop of this.stops.splice(0)) stop();
  }

  /**
   * Loads the view (the first failure goes to the error box), then starts a generation run when
   * thumbnails are pending.
   */
  async reload(): Promise<void> {
    try {
      await this.view.load();
    } catch (e) {
      this.error = errorMessage(e);
      return;
    }
    this.jobs.startIfPending();
  }

  /** After each increment of the library version. */
  async onLibraryVersion(): Promise<void> {
    this.jobs.stopFlag = false;
    this.grid?.refreshItems();
    await this.reload();
  }

  /** Whether the single-letter shortcuts may act now. */
  lettersActive(): boolean {
    return this.viewer.openedItem === null && !this.slideshow.open && !this.overlays.holdLetters();
  }

  private async onReconcileComplete(payload: ReconcileComplete): Promise<void> {
    if (!(payload.fixed > 0)) return;
    console.debug(`Path reconciliation: ${payload.fixed}/${payload.total} fixed`);
    this.grid?.retryFailedThumbnails();
    await this.reload();
  }

  private onSyncUpdate(payload: SyncUpdate): void {
    if (payload?.initial_pull_complete) {
      console.debug('Initial pull complete, refreshing grid');
      this.grid?.retryFailedThumbnails();
      this.grid?.refreshItems();
      void loadSources();
      void this.reload();
      return;
    }
    // A burst of updates gives one reload, 5 seconds after the last.
    clearTimeout(this.syncTimer);
    this.syncTimer = setTimeout(() => {
      void loadSources();
      void this.reload();
    }, libraryDelays.syncReload);
  }
}
