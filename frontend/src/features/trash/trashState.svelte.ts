// What the trash view does beside drawing: one page of the trash at a time with its thumbnails,
// a selection that is kept across pages, and the actions on it (restore, delete from disk, empty
// the trash) with their confirmations and error texts.
import {
  deleteFromDisk,
  emptyTrash,
  errorMessage,
  getThumbnailData,
  getTrashCount,
  getTrashedMedia,
  restoreMediaItems,
  type TrashedMedia,
} from '../../lib/api';
import { deleteFailureText } from '../library/selectionActions.svelte';
import { signalLibraryUpdate } from '../../lib/stores';

export const TRASH_PAGE_SIZE = 100;

export class TrashState {
  items = $state.raw<TrashedMedia[]>([]);
  total = $state(0);
  offset = $state(0);
  // Replaced, never changed in place, so that what reads them is drawn again.
  selected = $state.raw(new Set<number>());
  thumbnails = $state.raw(new Map<number, string>());
  loading = $state(true);
  error = $state<string | null>(null);
  busy = $state(false);
  confirmDeleteOpen = $state(false);
  confirmEmptyOpen = $state(false);

  /** Loads the page at `offset` with the trash count, then the page's thumbnails. */
  async load(): Promise<void> {
    this.loading = true;
    this.error = null;
    try {
      const [items, total] = await Promise.all([getTrashedMedia(this.offset, TRASH_PAGE_SIZE), getTrashCount()]);
      // A page emptied by an action (the last items of the last page restored, say) steps back
      // to the last page that still holds items, rather than calling the trash empty.
      if (items.length === 0 && total > 0 && this.offset > 0) {
        this.offset = lastPageOffset(total);
        return this.load();
      }
      this.items = items;
      this.total = total;
      this.loadThumbnails(items);
    } catch (e) {
      this.error = `Failed to load trash: ${errorMessage(e)}`;
    } finally {
      this.loading = false;
    }
  }

  /** Asks for every thumbnail of the page at once; each one is shown when it arrives. */
  private loadThumbnails(items: TrashedMedia[]): void {
    for (const item of items) {
      getThumbnailData(item.id).then(
        (url) => (this.thumbnails = new Map(this.thumbnails).set(item.id, url)),
        () => {},
      );
    }
  }

  get allOnPageSelected(): boolean {
    return this.items.length > 0 && this.selected.size === this.items.length;
  }

  toggle(id: number): void {
    const next = new Set(this.selected);
    if (!next.delete(id)) next.add(id);
    this.selected = next;
  }

  /** "Select All" takes the page's items in place of every other selection; "Deselect All" empties it. */
  toggleAll(): void {
    this.selected = this.allOnPageSelected ? new Set() : new Set(this.items.map((item) => item.id));
  }

  async restore(): Promise<void> {
    if (this.selected.size === 0 || this.busy) return;
    this.busy = true;
    try {
      await restoreMediaItems([...this.selected]);
      signalLibraryUpdate();
      this.selected = new Set();
      await this.load();
    } catch (e) {
      this.error = `Failed to restore items: ${errorMessage(e)}`;
    } finally {
      this.busy = false;
    }
  }

  /** The delete confirmation's button. A failure leaves the confirmation open. */
  async deleteSelected(): Promise<void> {
    if (this.selected.size === 0 || this.busy) return;
    this.busy = true;
    try {
      const result = await deleteFromDisk([...this.selected]);
      signalLibraryUpdate();
      this.selected = new Set();
      this.confirmDeleteOpen = false;
      await this.load();
      if (result.failed.length > 0) this.error = deleteFailureText(result.deleted, result.failed);
    } catch (e) {
      this.error = `Failed to delete items: ${errorMessage(e)}`;
    } finally {
      this.busy = false;
    }
  }

  /** The empty confirmation's button. A failure leaves the confirmation open. */
  async empty(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await emptyTrash();
      signalLibraryUpdate();
      this.confirmEmptyOpen = false;
      await this.load();
    } catch (e) {
      this.error = `Failed to empty trash: ${errorMessage(e)}`;
    } finally {
      this.busy = false;
    }
  }

  // ---- Pager -----------------------------------------------------------------------------

  get hasPager(): boolean {
    return this.total > TRASH_PAGE_SIZE;
  }

  get first(): number {
    return this.offset + 1;
  }

  get last(): number {
    return Math.min(this.offset + TRASH_PAGE_SIZE, this.total);
  }

  get hasPrevious(): boolean {
    return this.offset > 0;
  }

  get hasNext(): boolean {
    return this.offset + TRASH_PAGE_SIZE < this.total;
  }

  previous(): Promise<void> {
    this.offset = Math.max(0, this.offset - TRASH_PAGE_SIZE);
    return this.load();
  }

  next(): Promise<void> {
    this.offset += TRASH_PAGE_SIZE;
    return this.load();
  }
}

/** The offset of the last page of a trash of `total` items. */
function lastPageOffset(total: number): number {
  return Math.floor((total - 1) / TRASH_PAGE_SIZE) * TRASH_PAGE_SIZE;
}
