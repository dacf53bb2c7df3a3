// What the library page holds and does beside drawing: the view's filters, search and counts,
// the thumbnail generation runs, the bulk actions on the selection, the shortcuts and the events
// that reload the page. The component draws these fields; `dispose` ends timers and subscriptions.
import { get } from 'svelte/store';
import {
  addToAlbum,
  deleteFromDisk,
  deleteMediaItems,
  diagnoseMissingThumbnails,
  errorMessage,
  generateThumbnails,
  getAlbumMediaCount,
  getFilteredMediaCount,
  getGpsPendingCount,
  getMediaCount,
  getSlideshow,
  getSources,
  getThumbnailPendingCount,
  listen,
  regenerateSelectedThumbnails,
  resetThumbnails,
  searchMediaCount,
  setBulkFavorite,
  type BulkProgress,
  type MediaItem,
  type MediaProcessingSummary,
  type MediaType,
  type ReconcileComplete,
  type SlideshowFile,
  type SlideshowProfile,
  type SortDirection,
  type SortField,
  type Source,
  type SyncUpdate,
  type ThumbnailDiagnosis,
  type UnlistenFn,
} from '../../lib/api';
import {
  loadAlbums,
  loadSources,
  loadTags,
  selectAlbum,
  selectedAlbum,
  selectedSource,
  selectedTag,
  showDuplicateManager,
  showSlideshowSettings,
} from '../../lib/stores';

/** What the page asks of the grid (its methods). */
export interface GridHandle {
  refreshItems(): void;
  clearSelection(): void;
  retryFailedThumbnails(): void;
  invalidateThumbnails(mediaIds: number[]): void;
  getCurrentIndex(): number;
  getItemAtIndex(index: number): MediaItem | null;
  setFocusedIndex(index: number): void;
  getAllCachedItems(): MediaItem[];
  itemsChanged(): void;
}

/** The waits of the page, in milliseconds. */
export const libraryDelays = {
  search: 300,
  syncReload: 5000,
};

export const THUMBNAIL_BATCH = 500;
export const BULK_PROGRESS_MIN = 100;
export const DIAGNOSIS_SAMPLES = 20;

/** The alert text of the missing-thumbnail diagnosis. */
export function formatDiagnosis(d: ThumbnailDiagnosis): string {
  const pairs = (list: [string, number][]) => list.map(([name, count]) => `${name}: ${count}`).join(', ');
  const lines = [
    `Total missing thumbnails: ${d.total_missing}`,
    '',
    `By type: ${pairs(d.by_type)}`,
    `By extension: ${pairs(d.by_extension)}`,
    '',
    `Zero-size files: ${d.zero_size_count}`,
    `In OneDrive: ${d.onedrive_count}`,
    `In TempParent: ${d.temp_folder_count}`,
    `Duplicate paths: ${d.duplicate_paths}`,
  ];
  if (d.test_results.length > 0) {
    lines.push('', 'Test thumbnail generation:', ...d.test_results.map((r) => `  ${r}`));
  }
  lines.push('', 'Sample files:', ...d.samples.map((s) => `  [${s.id}] ${s.media_type} (${s.file_size} bytes) ${s.file_path}`));
  return lines.join('\n');
}

/** The error box text of a deletion from disk that failed for some files. */
export function deleteFailureText(deleted: number, failed: string[]): string {
  const shown = failed.slice(0, 3).join('; ');
  return `Deleted ${deleted} files. Failed to delete ${failed.length}: ${shown}${failed.length > 3 ? '...' : ''}`;
}

export const bulkOperationLabel: Record<string, string> = {
  favorite: 'Updating favorites',
  delete: 'Hiding items',
  tags: 'Adding tags',
};

export class LibraryState {
  sources = $state.raw<Source[]>([]);
  sortField = $state<SortField>('date_taken');
  sortDirection = $state<SortDirection>('desc');
  mediaType = $state<MediaType | null>(null);
  favoritesOnly = $state(false);
  filterTagId = $state<number | null>(null);
  filterSourceId = $state<number | null>(null);
  missingThumbnailsOnly = $state(false);
  searchText = $state('');
  searchQuery = $state('');
  count = $state(0);
  libraryTotal = $state(0);
  pendingThumbnails = $state(0);
  gpsPending = 0;
  selection = $state.raw<MediaItem[]>([]);
  openedItem = $state<MediaItem | null>(null);
  error = $state<string | null>(null);
  bulkBusy = $state(false);
  bulkProgress = $state<BulkProgress | null>(null);
  generating = $state(false);
  generationTotal = $state(0);
  generationDone = $state(0);
  stopFlag = false;
  regenerating = $state(false);
  regenProgress = $state<{ completed: number; total: number } | null>(null);

  hideConfirmOpen = $state(false);
  deleteConfirmOpen = $state(false);
  albumMenuOpen = $state(false);
  shortcutHelpOpen = $state(false);
  exportOpen = $state(false);
  bulkTagOpen = $state(false);
  slideshowOpen = $state(false);
  slideshowItems = $state.raw<MediaItem[]>([]);
  slideshowFolderMedia = $state.raw<SlideshowFile[]>([]);
  slideshowProfile = $state<SlideshowProfile | null>(null);
  slideshowStartIndex = $state(0);

  grid: GridHandle | null = null;

  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private syncTimer: ReturnType<typeof setTimeout> | undefined;
  private stops: UnlistenFn[] = [];
  private runStops: UnlistenFn[] = [];
  private regenStops: UnlistenFn[] = [];
  private batchSum = 0;
  private recountSeq = 0;
  private disposed = false;

  // ---- Lifetime ------------------------------------------------------------------------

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
    clearTimeout(this.searchTimer);
    clearTimeout(this.syncTimer);
    for (const stop of [...this.stops, ...this.runStops, ...this.regenStops]) stop();
    this.stops = [];
    this.runStops = [];
    this.regenStops = [];
  }

  // ---- Loading -------------------------------------------------------------------------

  /**
   * Reads the sources, the library total, the tags, the view's count and the pending work, in
   * this order; the first failure stops it and goes to the error box. Pending thumbnails start a
   * generation run unless one is active or the last one made nothing.
   */
  async reload(): Promise<void> {
    try {
      this.sources = await getSources();
      this.libraryTotal = await getMediaCount();
      await loadTags();
      await this.recountOrThrow();
      this.pendingThumbnails = await getThumbnailPendingCount();
      this.gpsPending = await getGpsPendingCount();
    } catch (e) {
      this.error = errorMessage(e);
      return;
    }
    if (this.pendingThumbnails > 0 && !this.generating && !this.stopFlag) void this.startGeneration();
  }

  /** After each increment of the library version. */
  async onLibraryVersion(): Promise<void> {
    this.stopFlag = false;
    this.grid?.refreshItems();
    await this.reload();
  }

  /** The tag and folder that count: the sidebar's, else the filter bar's. */
  private effectiveFilters() {
    return {
      tagId: get(selectedTag)?.id ?? this.filterTagId,
      sourceId: get(selectedSource)?.id ?? this.filterSourceId,
    };
  }

  private async recountOrThrow(): Promise<void> {
    // Only the newest recount may set the count; an older answer is for a view that has gone.
    const seq = ++this.recountSeq;
    const { tagId, sourceId } = this.effectiveFilters();
    const album = get(selectedAlbum);
    let count: number;
    if (this.searchQuery) count = await searchMediaCount(this.searchQuery, this.mediaType, this.favoritesOnly);
    else if (album) count = await getAlbumMediaCount(album.id);
    else if (!this.mediaType && !this.favoritesOnly && tagId == null && sourceId == null && !this.missingThumbnailsOnly)
      count = this.libraryTotal;
    else
      count = await getFilteredMediaCount({
        mediaType: this.mediaType,
        favoritesOnly: this.favoritesOnly,
        tagId,
        missingThumbnail: this.missingThumbnailsOnly,
        sourceId,
      });
    if (seq === this.recountSeq) this.count = count;
  }

  async recount(): Promise<void> {
    try {
      await this.recountOrThrow();
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  // ---- Search --------------------------------------------------------------------------

  onSearchInput(text: string): void {
    this.searchText = text;
    if (text !== '' && get(selectedAlbum)) selectAlbum(null);
    clearTimeout(this.searchTimer);
    this.searchTimer = setTimeout(() => {
      this.searchQuery = this.searchText.trim();
      void this.recount();
    }, libraryDelays.search);
  }

  clearSearch(): void {
    clearTimeout(this.searchTimer);
    this.searchText = '';
    this.searchQuery = '';
    void this.recount();
  }

  // ---- Thumbnail generation ------------------------------------------------------------

  async startGeneration(): Promise<void> {
    if (this.generating) return;
    this.error = null;
    this.generating = true;
    this.generationTotal = this.pendingThumbnails;
    this.generationDone = 0;
    this.batchSum = 0;
    const stops = await Promise.all([
      listen('thumbnail-progress', (e) => {
        this.generationDone = this.batchSum + e.payload.completed;
      }),
      listen('thumbnail-complete', (e) => void this.onBatchComplete(e.payload)),
    ]);
    this.runStops.push(...stops);
    if (this.disposed) return this.endGeneration();
    try {
      await generateThumbnails(THUMBNAIL_BATCH);
    } catch (e) {
      this.error = errorMessage(e);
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
    await this.reload();
    if (!this.generating) return;
    if (this.pendingThumbnails > 0) {
      try {
        await generateThumbnails(THUMBNAIL_BATCH);
      } catch (e) {
        this.error = errorMessage(e);
        this.endGeneration();
      }
    } else this.endGeneration();
  }

  private endGeneration(): void {
    this.generating = false;
    this.generationTotal = 0;
    this.generationDone = 0;
    for (const stop of this.runStops.splice(0)) stop();
    this.grid?.retryFailedThumbnails();
    this.grid?.refreshItems();
  }

  /** The menu's request to reset and rebuild every thumbnail. */
  async regenerateAll(): Promise<void> {
    if (this.generating) return;
    try {
      await resetThumbnails();
      const pending = await getThumbnailPendingCount();
      if (pending > 0) {
        this.pendingThumbnails = pending;
        await this.startGeneration();
      }
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  // ---- Selection and bulk actions ------------------------------------------------------

  onSelect(items: MediaItem[]): void {
    this.selection = items;
    // The album menu belongs to the bar of the selection: it goes with it, rather than staying
    // open unseen and holding back the letter keys.
    if (items.length === 0) this.albumMenuOpen = false;
  }

  clearSelection(): void {
    this.onSelect([]);
    this.grid?.clearSelection();
  }

  private selectedIds(): number[] {
    return this.selection.map((item) => item.id);
  }

  /** Runs one bulk action; with many items its `bulk-progress` events feed the progress bar. */
  private async bulk(action: () => Promise<void>): Promise<void> {
    this.bulkBusy = true;
    let stop: UnlistenFn | null = null;
    try {
      if (this.selection.length >= BULK_PROGRESS_MIN)
        stop = await listen('bulk-progress', (e) => (this.bulkProgress = e.payload));
      await action();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      stop?.();
      this.bulkBusy = false;
      this.bulkProgress = null;
    }
  }

  async setFavorite(value: boolean): Promise<void> {
    if (this.selection.length === 0 || this.bulkBusy) return;
    const items = this.selection;
    await this.bulk(async () => {
      await setBulkFavorite(this.selectedIds(), value);
      for (const item of items) item.is_favorite = value;
      this.grid?.itemsChanged();
      await this.recountOrThrow();
    });
  }

  async hideSelected(): Promise<void> {
    if (this.selection.length === 0 || this.bulkBusy) return;
    this.hideConfirmOpen = false;
    await this.bulk(async () => {
      await deleteMediaItems(this.selectedIds());
      this.clearSelection();
      await this.reload();
      this.grid?.refreshItems();
    });
  }

  async deleteSelectedFromDisk(): Promise<void> {
    if (this.selection.length === 0 || this.bulkBusy) return;
    this.deleteConfirmOpen = false;
    this.bulkBusy = true;
    try {
      const result = await deleteFromDisk(this.selectedIds());
      this.clearSelection();
      await this.reload();
      this.grid?.refreshItems();
      if (result.failed.length > 0) this.error = deleteFailureText(result.deleted, result.failed);
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.bulkBusy = false;
    }
  }

  async addSelectionToAlbum(albumId: number): Promise<void> {
    this.albumMenuOpen = false;
    try {
      await addToAlbum(albumId, this.selectedIds());
      await loadAlbums();
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  async regenerateSelection(): Promise<void> {
    if (this.selection.length === 0 || this.regenerating) return;
    const ids = this.selectedIds();
    this.regenerating = true;
    this.regenProgress = { completed: 0, total: ids.length };
    const stops = await Promise.all([
      listen('regen-thumbnail-progress', (e) => {
        this.regenProgress = { completed: e.payload.completed, total: e.payload.total };
      }),
      listen('regen-thumbnail-complete', () => {
        this.endRegeneration();
        this.grid?.invalidateThumbnails(ids);
      }),
    ]);
    this.regenStops.push(...stops);
    // The page went away while the subscriptions were being made: nobody would follow the work.
    if (this.disposed) return this.endRegeneration();
    try {
      await regenerateSelectedThumbnails(ids);
    } catch (e) {
      this.error = errorMessage(e);
      this.endRegeneration();
    }
  }

  private endRegeneration(): void {
    this.regenerating = false;
    this.regenProgress = null;
    for (const stop of this.regenStops.splice(0)) stop();
  }

  // ---- The viewer and slideshows -------------------------------------------------------

  open(item: MediaItem): void {
    this.openedItem = item;
  }

  closeViewer(): void {
    this.openedItem = null;
  }

  /** The viewer's previous or next item. */
  navigate(direction: 'prev' | 'next'): void {
    const grid = this.grid;
    if (!grid) return;
    const target = grid.getCurrentIndex() + (direction === 'prev' ? -1 : 1);
    if (target < 0 || target >= this.count) return;
    const item = grid.getItemAtIndex(target);
    if (!item) return;
    this.openedItem = item;
    this.selection = [item];
    grid.setFocusedIndex(target);
  }

  /** The viewer's favourite toggle: the opposite of the opened item's flag, on the selection. */
  async toggleOpenedFavorite(): Promise<void> {
    if (this.openedItem) await this.setFavorite(!this.openedItem.is_favorite);
  }

  /** The viewer changed an item. */
  async onItemUpdated(): Promise<void> {
    this.grid?.refreshItems();
    await this.recount();
  }

  playCurrentView(): void {
    const items = this.selection.length > 0 ? [...this.selection] : (this.grid?.getAllCachedItems() ?? []);
    this.slideshowItems = items;
    this.slideshowStartIndex = 0;
    if (items.length > 0) this.slideshowOpen = true;
  }

  async playProfile(id: number, folderMedia: SlideshowFile[]): Promise<void> {
    try {
      const profile = await getSlideshow(id);
      if (profile) {
        this.slideshowProfile = profile;
        this.slideshowFolderMedia = folderMedia;
        this.slideshowItems = [];
        this.slideshowOpen = true;
      }
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  closeSlideshow(): void {
    this.slideshowOpen = false;
    this.slideshowItems = [];
    this.slideshowFolderMedia = [];
    this.slideshowProfile = null;
  }

  // ---- Shortcuts -----------------------------------------------------------------------

  /** Escape closes the first open one of the page's overlays; returns whether one was closed. */
  closeTopmost(): boolean {
    if (this.shortcutHelpOpen) this.shortcutHelpOpen = false;
    else if (get(showDuplicateManager)) showDuplicateManager.set(false);
    else if (this.exportOpen) this.exportOpen = false;
    else if (get(showSlideshowSettings)) showSlideshowSettings.set(false);
    else if (this.bulkTagOpen) this.bulkTagOpen = false;
    else if (this.hideConfirmOpen) this.hideConfirmOpen = false;
    else if (this.deleteConfirmOpen) this.deleteConfirmOpen = false;
    else if (this.albumMenuOpen) this.albumMenuOpen = false;
    else return false;
    return true;
  }

  /** Whether the single-letter shortcuts may act now. */
  lettersActive(): boolean {
    return (
      this.openedItem === null &&
      !this.slideshowOpen &&
      !this.hideConfirmOpen &&
      !this.deleteConfirmOpen &&
      !this.albumMenuOpen &&
      !this.exportOpen &&
      !this.bulkTagOpen
    );
  }

  async runDiagnosis(alert: (text: string) => void = (text) => window.alert(text)): Promise<void> {
    try {
      alert(formatDiagnosis(await diagnoseMissingThumbnails(DIAGNOSIS_SAMPLES)));
    } catch (e) {
      alert(`Diagnostic failed: ${errorMessage(e)}`);
    }
  }

  // ---- Events --------------------------------------------------------------------------

  private async onReconcileComplete(payload: ReconcileComplete): Promise<void> {
    if (!(payload.fixed > 0)) return;
    console.log(`Path reconciliation: ${payload.fixed}/${payload.total} fixed`);
    this.grid?.retryFailedThumbnails();
    await this.reload();
  }

  private onSyncUpdate(payload: SyncUpdate): void {
    if (payload?.initial_pull_complete) {
      console.log('Initial pull complete, refreshing grid');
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
