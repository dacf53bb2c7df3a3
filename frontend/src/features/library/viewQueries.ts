// Which commands serve the library page's view: the pages of items that the grid shows and the
// count in the header. A search wins over an album, an album over the filters.
import {
  getAlbumMedia,
  getAlbumMediaCount,
  getFilteredMediaCount,
  getMediaPage,
  getMediaPageFiltered,
  searchMedia,
  searchMediaCount,
  type MediaType,
  type SortDirection,
  type SortField,
} from '../../lib/api';
import type { PageLoader } from '../../components/grid/pages.svelte';

/** What narrows the view; an empty search text is no search. */
export interface ViewFilters {
  searchQuery: string;
  albumId: number | null;
  mediaType: MediaType | null;
  favoritesOnly: boolean;
  tagId: number | null;
  sourceId: number | null;
  missingThumbnail: boolean;
}

export interface PagedView extends ViewFilters {
  sortField: SortField;
  sortDirection: SortDirection;
}


const narrowed = (view: ViewFilters) =>
  view.mediaType != null || view.favoritesOnly || view.tagId != null || view.sourceId != null || view.missingThumbnail;

/** The page reader of a view; the newest imports first, unfiltered, have a command of their own. */
export function pageLoader(view: PagedView): PageLoader {
  return (offset, limit) => {
    if (view.searchQuery) return searchMedia(view.searchQuery, offset, limit, view.mediaType, view.favoritesOnly);
    if (view.albumId != null) return getAlbumMedia(view.albumId, offset, limit);
    if (narrowed(view) || view.sortField !== 'date_imported' || view.sortDirection !== 'desc')
      return getMediaPageFiltered({
        offset,
        limit,
        sortField: view.sortField,
        sortDirection: view.sortDirection,
        mediaType: view.mediaType,
        favoritesOnly: view.favoritesOnly,
        tagId: view.tagId,
        missingThumbnail: view.missingThumbnail,
        sourceId: view.sourceId,
      });
    return getMediaPage(offset, limit);
  };
}

/** The number of items in a view; nothing is asked when nothing narrows the library's `total`. */
export async function countOf(view: ViewFilters, total: number): Promise<number> {
  if (view.searchQuery) return searchMediaCount(view.searchQuery, view.mediaType, view.favoritesOnly);
  if (view.albumId != null) return getAlbumMediaCount(view.albumId);
  if (!narrowed(view)) return total;
  return getFilteredMediaCount({
    mediaType: view.mediaType,
    favoritesOnly: view.favoritesOnly,
    tagId: view.tagId,
    missingThumbnail: view.missingThumbnail,
    sourceId: view.sourceId,
  });
}
