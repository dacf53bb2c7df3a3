// The library page's thumbnail work: generation runs in batches while thumbnails are pending, the
// menu's reset of every thumbnail, and the regeneration of the selected items' thumbnails.
import {
  errorMessage,
  generateThumbnails,
  getThumbnailPendingCount,
  listen,
  regenerateSelectedThumbnails,
  resetThumbnails,
  type MediaProcessingSummary,
  type UnlistenFn,
} from '../../lib/api';
import type { LibraryHost } from './host';
import type { ViewState } from './viewState.svelte';

export const THUMBNAIL_BATCH = 500;

export class ThumbnailJobs {
  generating = $state(false);
  generationTotal = $state(0);
  generationDone = $state(0);
  /** Set when a batch made nothing: no automatic run until the library changes. */
  stopFlag = false;
  regenerating = $state(false);
  regenProgress = $state<{ completed: number; total: number } | null>(null);

  private runStops: UnlistenFn[] = [];
  private regenStops: UnlistenFn[] = [];
  private batchSum = 0;

  constructor(
    private readonly host: LibraryHost,
    private readonly view: ViewState,
  ) {}

  dispose(): void {
    for (const stop of [...this.runStops, ...this.regenStops]) stop();
    this.runStops = [];
    this.regenStops = [];
  }

  /** Pending thumbnails start a run unless one is active or the last one made nothing. */
  startIfPending(): void {
    if (this.view.pendingThumbnails > 0 && !this.generating && !this.stopFlag) void this.startGeneration();
  }

  async startGeneration(): Promise<void> {
    if (this.generating) return;
    this.host.error = null;
    this.generating = true;
    this.generationTotal = this.view.pendingThumbnails;
    this.generationDone = 0;
    this.batchSum = 0;
    const stops = await Promise.all([
      listen('thumbnail-progress', (e) => {
        this.generationDone = this.batchSum + e.payload.completed;
      }),
      // Each thumbnail shows as soon as it is made, not when its batch ends.
      listen('thumbnail-ready', (e) => this.host.grid?.invalidateThumbnails(e.payload.media_ids)),
      listen('thumbnail-complete', (e) => void this.onBatchComplete(e.payload)),
    ]);
    this.runStops.push(...stops);
    if (this.host.disposed) return this.endGeneration();
    await this.nextBatch();
  }

  private async nextBatch(): Promise<void> {
    try {
      await generateThumbnails(THUMBNAIL_BATCH);
    } catch (e) {
      this.host.error = errorMessage(e);
      this.endGeneration();
    }
  }

  private async onBatchComplete(summary: MediaProcessingSummary): Promise<void> {
    if (!this.generating) return;
    this.batchSum += summary.total;
    this.generationDone = this.batchSum;
    if (summary.total > 0 && summary.generated === 0 && summary.failed === 0) {
      // Every item of the batch was skipped: no automatic restart until the library changes.
      this.stopFlag = true;
      this.endGeneration();
      return;
    }
    const pendingBefore = this.view.pendingThumbnails;
    await this.host.reload();
    if (!this.generating) return;
    if (summary.generated === 0 && this.view.pendingThumbnails >= pendingBefore) {
      // Nothing made and nothing settled (the cache's disk is full): no restart until the library changes.
      this.stopFlag = true;
      this.endGeneration();
      return;
    }
    if (this.view.pendingThumbnails > 0) await this.nextBatch();
    else this.endGeneration();
  }

  private endGeneration(): void {
    this.generating = false;
    this.generationTotal = 0;
    this.generationDone = 0;
    for (const stop of this.runStops.splice(0)) stop();
    this.host.grid?.retryFailedThumbnails();
    this.host.grid?.refreshItems();
  }

  /** The menu's request to reset and rebuild every thumbnail. */
  async regenerateAll(): Promise<void> {
    if (this.generating) return;
    try {
      await resetThumbnails();
      const pending = await getThumbnailPendingCount();
      if (pending > 0) {
        this.view.pendingThumbnails = pending;
        await this.startGeneration();
      }
    } catch (e) {
      this.host.error = errorMessage(e);
    }
  }

  async regenerate(ids: number[]): Promise<void> {
    if (ids.length === 0 || this.regenerating) return;
    this.regenerating = true;
    this.regenProgress = { completed: 0, total: ids.length };
    const stops = await Promise.all([
      listen('regen-thumbnail-progress', (e) => {
        this.regenProgress = { completed: e.payload.completed, total: e.payload.total };
      }),
      listen('regen-thumbnail-complete', () => {
        this.endRegeneration();
        this.host.grid?.invalidateThumbnails(ids);
      }),
    ]);
    this.regenStops.push(...stops);
    // The page went away while the subscriptions were being made: nobody would follow the work.
    if (this.host.disposed) return this.endRegeneration();
    try {
      await regenerateSelectedThumbnails(ids);
    } catch (e) {
      this.host.error = errorMessage(e);
      this.endRegeneration();
    }
  }

  private endRegeneration(): void {
    this.regenerating = false;
    this.regenProgress = null;
    for (const stop of this.regenStops.splice(0)) stop();
  }
}
