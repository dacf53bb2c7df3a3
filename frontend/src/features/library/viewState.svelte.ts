// The view of the library page: its filters and search, the counts in the header, and what the
// view's pages and count are read with.
import { get } from 'svelte/store';
import {
  errorMessage,
  getGpsPendingCount,
  getMediaCount,
  getSources,
  getThumbnailPendingCount,
  type MediaType,
  type SortDirection,
  type SortField,
  type Source,
} from '../../lib/api';
import { loadTags, selectAlbum, selectedAlbum, selectedSource, selectedTag } from '../../lib/stores';
import type { LibraryHost } from './host';
import { countOf, type ViewFilters } from './viewQueries';

export type Narrowing = Omit<ViewFilters, 'searchQuery'>;

/** The waits of the page, in milliseconds. */
export const libraryDelays = {
  search: 300,
  syncReload: 5000,
};

export class ViewState {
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
  /** How many loads have ended: what shows the whole view's figures follows it. */
  loads = $state(0);

  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private recountSeq = 0;

  constructor(private readonly host: LibraryHost) {}

  dispose(): void {
    clearTimeout(this.searchTimer);
  }

  /**
   * Reads the sources, the library total, the tags, the view's count and the pending work, in
   * this order; the first failure stops it and is thrown.
   */
  async load(): Promise<void> {
    this.sources = await getSources();
    this.libraryTotal = await getMediaCount();
    await loadTags();
    await this.recountOrThrow();
    this.pendingThumbnails = await getThumbnailPendingCount();
    this.gpsPending = await getGpsPendingCount();
    this.loads++;
  }

  /**
   * What narrows the counted view beside the search: the sidebar's album, and its tag and folder
   * over the filter bar's. Read in an effect, it follows every one of them.
   */
  narrowing(
    album: { id: number } | null = get(selectedAlbum),
    tag: { id: number } | null = get(selectedTag),
    source: { id: number } | null = get(selectedSource),
  ): Narrowing {
    const { filterTagId, filterSourceId } = this;
    return {
      albumId: album?.id ?? null,
      mediaType: this.mediaType,
      favoritesOnly: this.favoritesOnly,
      tagId: tag?.id ?? filterTagId,
      sourceId: source?.id ?? filterSourceId,
      missingThumbnail: this.missingThumbnailsOnly,
    };
  }

  async recountOrThrow(narrowing = this.narrowing()): Promise<void> {
    // Only the newest recount may set the count; an older answer is for a view that has gone.
    const seq = ++this.recountSeq;
    const count = await countOf({ searchQuery: this.searchQuery, ...narrowing }, this.libraryTotal);
    if (seq === this.recountSeq) this.count = count;
  }

  async recount(narrowing = this.narrowing()): Promise<void> {
    try {
      await this.recountOrThrow(narrowing);
    } catch (e) {
      this.host.error = errorMessage(e);
    }
  }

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
}
