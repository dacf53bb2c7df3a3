// The item opened from the grid, with the viewer's moves to the previous and next item.
import type { MediaItem } from '../../lib/api';
import type { LibraryHost } from './libraryState.svelte';
import type { SelectionActions } from './selectionActions.svelte';
import type { ViewState } from './viewState.svelte';

export class ViewerState {
  openedItem = $state<MediaItem | null>(null);

  constructor(
    private readonly host: LibraryHost,
    private readonly view: ViewState,
    private readonly selection: SelectionActions,
  ) {}

  open(item: MediaItem): void {
    this.openedItem = item;
  }

  close(): void {
    this.openedItem = null;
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
    this.selection.items = [item];
    grid.setFocusedIndex(target);
  }

  /** The viewer's favourite toggle: the opposite of the opened item's flag, on the selection. */
  async toggleFavorite(): Promise<void> {
    if (this.openedItem) await this.selection.setFavorite(!this.openedItem.is_favorite);
  }

  /** The viewer changed an item. */
  async onItemUpdated(): Promise<void> {
    this.host.grid?.refreshItems();
    await this.view.recount();
  }
}
