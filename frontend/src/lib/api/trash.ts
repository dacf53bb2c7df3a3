// Hiding items (the trash), restoring them, and deleting files from disk.
import { call } from './call';
import type { BulkResult, DeleteFromDiskResult, TrashedMedia } from './types';

/** Moves the items to the trash ("Hide" in the user interface). */
export const deleteMediaItems = (mediaIds: number[]) => call<BulkResult>('delete_media_items', { mediaIds });

export const getTrashCount = () => call<number>('get_trash_count');

export const getTrashedMedia = (offset: number, limit: number) =>
  call<TrashedMedia[]>('get_trashed_media', { offset, limit });

export const restoreMediaItems = (mediaIds: number[]) => call<BulkResult>('restore_media_items', { mediaIds });

export const emptyTrash = () => call<BulkResult>('empty_trash');

export const deleteFromDisk = (mediaIds: number[]) => call<DeleteFromDiskResult>('delete_from_disk', { mediaIds });
