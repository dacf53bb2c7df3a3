// The item opened from the grid, with the viewer's moves to the previous and next item.
import type { MediaItem } from '../../lib/api';
import { signalLibraryUpdate } from '../../lib/stores';
import type { LibraryHost } from './host';
import type { SelectionActions } from './selectionActions.svelte';
import type { ViewState } from './viewState.svelte';

export class ViewerState {
  openedItem = $state<MediaItem | null>(null);
  /** The grid index of the opened item. */
  index = $state(0);

  constructor(
    private readonly host: LibraryHost,
    private readonly view: ViewState,
    private readonly selection: SelectionActions,
  ) {}

  open(item: MediaItem): void {
    this.openedItem = item;
    this.index = this.host.grid?.getCurrentIndex() ?? 0;
  }

  get canNavigatePrev(): boolean {
    return this.index > 0;
  }

  get canNavigateNext(): boolean {
    return this.index < this.view.count - 1;
  }

  /** The grid takes the keys again, on the item that was open. */
  close(): void {
    this.openedItem = null;
    this.host.grid?.focus();
  }

  /** The viewer's previous or next item. */
  navigate(direction: 'prev' | 'next'): void {
    const grid = this.host.grid;
    if (!grid) return;
    const target = grid.getCurrentIndex() + (direction === 'prev' ? -1 : 1);
    if (target < 0 || target >= this.view.count) return;
    const item = grid.getItemAtIndex(target);
    if (!item) return;
    this.openedItem = item;
    this.index = target;
    this.selection.items = [item];
    grid.setFocusedIndex(target);
  }

  /** The viewer's favourite toggle: the opposite of the opened item's flag, on the selection. */
  async toggleFavorite(): Promise<void> {
    const item = this.openedItem;
    if (!item) return;
    const next = !item.is_favorite;
    await this.selection.setFavorite(next);
    // The viewer shows the new flag; a second F turns it back.
    if (this.openedItem?.id === item.id) this.openedItem = { ...this.openedItem, is_favorite: next };
  }

  /** The viewer changed an item. */
  /**
   * The viewer changed its item: an edited copy may have joined the library, a new date moved it
   * to another month. The library version reloads the grid, the total, the folders and the headings.
   */
  onItemUpdated(): void {
    signalLibraryUpdate();
  }
}
