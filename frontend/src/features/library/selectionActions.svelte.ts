// The selection of the library page and the bulk actions on it: favourites, hiding, deleting
// from disk and adding to an album.
import {
  BULK_PROGRESS_MIN,
  addToAlbum,
  deleteFromDisk,
  deleteMediaItems,
  errorMessage,
  listen,
  setBulkFavorite,
  type BulkProgress,
  type MediaItem,
  type UnlistenFn,
} from '../../lib/api';
import { loadAlbums, signalLibraryUpdate } from '../../lib/stores';
import { counted } from '../../lib/counts';
import type { LibraryHost } from './host';
import type { Overlays } from './overlays.svelte';
import type { ViewState } from './viewState.svelte';

export const bulkOperationLabel: Record<string, string> = {
  favorite: 'Updating favorites',
  delete: 'Hiding items',
  tags: 'Adding tags',
};

/** The error box text of a deletion from disk that failed for some files. */
export function deleteFailureText(deleted: number, failed: string[]): string {
  const shown = failed.slice(0, 3).join('; ');
  return `Deleted ${counted(deleted, 'file')}. Failed to delete ${failed.length}: ${shown}${failed.length > 3 ? '...' : ''}`;
}

export class SelectionActions {
  items = $state.raw<MediaItem[]>([]);
  busy = $state(false);
  progress = $state<BulkProgress | null>(null);

  constructor(
    private readonly host: LibraryHost,
    private readonly view: ViewState,
    private readonly overlays: Overlays,
  ) {}

  select(items: MediaItem[]): void {
    this.items = items;
    // The album menu belongs to the bar of the selection: it goes with it, rather than staying
    // open unseen and holding back the letter keys.
    if (items.length === 0) this.overlays.albumMenuOpen = false;
  }

  clear(): void {
    this.select([]);
    this.host.grid?.clearSelection();
  }

  ids(): number[] {
    return this.items.map((item) => item.id);
  }

  /** Runs one bulk action; with many items its `bulk-progress` events feed the progress bar. */
  private async bulk(action: () => Promise<void>): Promise<void> {
    this.busy = true;
    let stop: UnlistenFn | null = null;
    try {
      if (this.items.length >= BULK_PROGRESS_MIN)
        stop = await listen('bulk-progress', (e) => (this.progress = e.payload));
      await action();
    } catch (e) {
      this.host.error = errorMessage(e);
    } finally {
      stop?.();
      this.busy = false;
      this.progress = null;
    }
  }

  async setFavorite(value: boolean): Promise<void> {
    if (this.items.length === 0 || this.busy) return;
    const items = this.items;
    await this.bulk(async () => {
      await setBulkFavorite(this.ids(), value);
      // The grid's items are reactive: their cells show the new flag at once. A refresh of the grid
      // may have replaced them meanwhile, or read them before the change: the grid reads them again.
      for (const item of items) item.is_favorite = value;
      this.host.grid?.refreshItems();
      await this.view.recountOrThrow();
    });
  }

  /** After items left the library: the page, the grid and whatever counts items reload. */
  private afterRemoval(): void {
    this.clear();
    signalLibraryUpdate();
  }

  async hide(): Promise<void> {
    if (this.items.length === 0 || this.busy) return;
    this.overlays.hideConfirmOpen = false;
    await this.bulk(async () => {
      await deleteMediaItems(this.ids());
      this.afterRemoval();
    });
  }

  async deleteFromDisk(): Promise<void> {
    if (this.items.length === 0 || this.busy) return;
    this.overlays.deleteConfirmOpen = false;
    this.busy = true;
    try {
      const result = await deleteFromDisk(this.ids());
      this.afterRemoval();
      if (result.failed.length > 0) this.host.error = deleteFailureText(result.deleted, result.failed);
    } catch (e) {
      this.host.error = errorMessage(e);
    } finally {
      this.busy = false;
    }
  }

  async addToAlbum(albumId: number): Promise<void> {
    this.overlays.albumMenuOpen = false;
    try {
      await addToAlbum(albumId, this.ids());
      await loadAlbums();
    } catch (e) {
      this.host.error = errorMessage(e);
    }
  }
}
