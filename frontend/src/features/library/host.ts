// What the parts of the library page share, apart from the page's state that holds them: each
// part is given the host and reads the grid and the error box through it, so the parts need not
// import the state that makes them.
import type { MediaItem } from '../../lib/api';

/** What the page asks of the grid (its methods). */
export interface GridHandle {
  refreshItems(): void;
  clearSelection(): void;
  retryFailedThumbnails(): void;
  invalidateThumbnails(mediaIds: number[]): void;
  getCurrentIndex(): number;
  getItemAtIndex(index: number): MediaItem | null;
  setFocusedIndex(index: number): void;
  focus(): void;
  getAllCachedItems(): MediaItem[];
}

/** What the parts of the page share. */
export interface LibraryHost {
  /** The error box's text. */
  error: string | null;
  grid: GridHandle | null;
  readonly disposed: boolean;
  reload(): Promise<void>;
}
