// Browsing the catalogue: counts, pages of items by view, search, details and favourites.
import { call } from './call';
import type { BulkResult, DateGroup, MediaDetail, MediaItem, MediaType, SortDirection, SortField } from './types';

export const getMediaCount = (sourceId?: number | null) => call<number>('get_media_count', { sourceId });

/**
 * The library's months, newest first, with their counts: by date taken (else import date), or by
 * import date alone for the "date_imported" order.
 */
export const getDateGroups = (mediaType: MediaType | null = null, favoritesOnly = false, sortField: SortField = 'date_taken') =>
  call<DateGroup[]>('get_date_groups', { mediaType, favoritesOnly, sortField });

export const getMediaPage = (offset: number, limit: number) =>
  call<MediaItem[]>('get_media_page', { offset, limit });

/** The filters of the filtered page and count; unset ones are not sent. */
export interface MediaFilter {
  mediaType?: MediaType | null;
  tagId?: number | null;
  favoritesOnly?: boolean;
  missingThumbnail?: boolean;
  sourceId?: number | null;
}

export interface FilteredPageRequest extends MediaFilter {
  offset: number;
  limit: number;
  sortField: SortField;
  sortDirection: SortDirection;
}

export const getMediaPageFiltered = (request: FilteredPageRequest) =>
  call<MediaItem[]>('get_media_page_filtered', {
    offset: request.offset,
    limit: request.limit,
    sortField: request.sortField,
    sortDirection: request.sortDirection,
    mediaType: request.mediaType,
    tagId: request.tagId,
    favoritesOnly: request.favoritesOnly ?? false,
    missingThumbnail: request.missingThumbnail ?? false,
    sourceId: request.sourceId,
  });

export const getFilteredMediaCount = (filter: MediaFilter = {}) =>
  call<number>('get_filtered_media_count', {
    mediaType: filter.mediaType,
    favoritesOnly: filter.favoritesOnly ?? false,
    tagId: filter.tagId,
    missingThumbnail: filter.missingThumbnail ?? false,
    sourceId: filter.sourceId,
  });

export const searchMedia = (
  query: string,
  offset: number,
  limit: number,
  mediaType?: MediaType | null,
  favoritesOnly = false,
) => call<MediaItem[]>('search_media', { query, offset, limit, mediaType, favoritesOnly });

export const searchMediaCount = (query: string, mediaType?: MediaType | null, favoritesOnly = false) =>
  call<number>('search_media_count', { query, mediaType, favoritesOnly });

export const getDateAtOffset = (offset: number, sortField: SortField, sortDirection: SortDirection) =>
  call<string | null>('get_date_at_offset', { offset, sortField, sortDirection });

export const getMediaDetail = (mediaId: number) => call<MediaDetail>('get_media_detail', { mediaId });

export const setMediaFavorite = (mediaId: number, isFavorite: boolean) =>
  call<null>('set_media_favorite', { mediaId, isFavorite });

export const setDateTaken = (mediaId: number, dateTaken: string) =>
  call<null>('set_date_taken', { mediaId, dateTaken });

export const setBulkFavorite = (mediaIds: number[], isFavorite: boolean) =>
  call<BulkResult>('set_bulk_favorite', { mediaIds, isFavorite });
