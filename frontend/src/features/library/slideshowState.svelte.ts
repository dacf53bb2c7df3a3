// The slideshow of the library page: of the selection or the loaded items, or of a saved profile.
import { tick } from 'svelte';
import { errorMessage, getSlideshow, type MediaItem, type SlideshowFile, type SlideshowProfile } from '../../lib/api';
import type { LibraryHost } from './host';
import type { SelectionActions } from './selectionActions.svelte';

export class SlideshowState {
  open = $state(false);
  items = $state.raw<MediaItem[]>([]);
  folderMedia = $state.raw<SlideshowFile[]>([]);
  profile = $state<SlideshowProfile | null>(null);
  startIndex = $state(0);

  constructor(
    private readonly host: LibraryHost,
    private readonly selection: SelectionActions,
  ) {}

  playCurrentView(): void {
    const selected = this.selection.items;
    const items = selected.length > 0 ? [...selected] : (this.host.grid?.getAllCachedItems() ?? []);
    this.items = items;
    this.startIndex = 0;
    if (items.length > 0) this.open = true;
  }

  async playProfile(id: number, folderMedia: SlideshowFile[]): Promise<void> {
    try {
      const profile = await getSlideshow(id);
      if (profile) {
        this.profile = profile;
        this.folderMedia = folderMedia;
        this.items = [];
        this.open = true;
      }
    } catch (e) {
      this.host.error = errorMessage(e);
    }
  }

  /**
   * The grid takes the keys again, once the player is gone and out of full screen: while an element
   * is shown full screen, the rest of the page takes no focus.
   */
  close(): void {
    this.open = false;
    this.items = [];
    this.folderMedia = [];
    this.profile = null;
    const focusGrid = () => this.host.grid?.focus();
    if (document.fullscreenElement) document.addEventListener('fullscreenchange', focusGrid, { once: true });
    else void tick().then(focusGrid);
  }
}
