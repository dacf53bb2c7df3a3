// Tags and the items they are on.
import { call } from './call';
import type { BulkResult, NewTag, Tag, UpdateTag } from './types';

/** The tag record goes as it is: `{ name, color }` with snake_case fields. */
export const createTag = (tag: NewTag) => call<number>('create_tag', { tag });

export const updateTag = (tagId: number, updates: UpdateTag) => call<null>('update_tag', { tagId, updates });

export const deleteTag = (tagId: number) => call<null>('delete_tag', { tagId });

export const getTags = () => call<Tag[]>('get_tags');

export const searchTags = (query: string, limit: number) => call<Tag[]>('search_tags', { query, limit });

/** The number of links made (a link the item already has is not counted). */
export const addTagsToMedia = (mediaId: number, tagIds: number[]) =>
  call<number>('add_tags_to_media', { mediaId, tagIds });

/** The number of links removed. */
export const removeTagsFromMedia = (mediaId: number, tagIds: number[]) =>
  call<number>('remove_tags_from_media', { mediaId, tagIds });

export const getMediaTags = (mediaId: number) => call<Tag[]>('get_media_tags', { mediaId });

export const addTagsToMediaBulk = (mediaIds: number[], tagIds: number[]) =>
  call<BulkResult>('add_tags_to_media_bulk', { mediaIds, tagIds });
