// The back-end commands that the grid, the sidebar and the library page call, and the records
// they exchange.
import { invoke } from '../lib/framework';

export interface MediaItem {
  id: number;
  file_name: string;
  media_type: 'photo' | 'video';
  date_taken: string | null;
  date_modified: string | null;
  date_imported: string | null;
  is_favorite: boolean;
  relative_path: string | null;
  sync_status: 'shared' | 'local' | null;
}

/** Unset arguments stay out of the argument object. */
function args(values: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(values).filter(([, v]) => v !== undefined && v !== null));
}

export const getMediaPage = (offset: number, limit: number) =>
  invoke<MediaItem[]>('get_media_page', { offset, limit });

export const getMediaPageFiltered = (
  offset: number,
  limit: number,
  sortField: string,
  sortDirection: string,
  mediaType?: string | null,
  favoritesOnly = false,
  tagId?: number | null,
  missingThumbnail = false,
  sourceId?: number | null,
) =>
  invoke<MediaItem[]>(
    'get_media_page_filtered',
    args({ offset, limit, sortField, sortDirection, mediaType, tagId, favoritesOnly, missingThumbnail, sourceId }),
  );

export const searchMedia = (
  query: string,
  offset: number,
  limit: number,
  mediaType?: string | null,
  favoritesOnly = false,
) => invoke<MediaItem[]>('search_media', args({ query, offset, limit, mediaType, favoritesOnly }));

export const getAlbumMedia = (albumId: number, offset: number, limit: number) =>
  invoke<MediaItem[]>('get_album_media', { albumId, offset, limit });

export const getThumbnailData = (mediaId: number) => invoke<string>('get_thumbnail_data', { mediaId });

export const getDateAtOffset = (offset: number, sortField: string, sortDirection: string) =>
  invoke<string | null>('get_date_at_offset', { offset, sortField, sortDirection });
