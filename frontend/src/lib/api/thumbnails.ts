// Thumbnails and previews: generating, reading and resetting them.
import { call } from './call';

export const generateThumbnails = (batchSize: number) => call<null>('generate_thumbnails', { batchSize });

/** A "data:image/jpeg;base64,..." text, usable directly as an image source. */
export const getThumbnailData = (mediaId: number) => call<string>('get_thumbnail_data', { mediaId });

export const getThumbnailPendingCount = () => call<number>('get_thumbnail_pending_count');

export const resetThumbnails = () => call<null>('reset_thumbnails');

export const resetVideoThumbnailFailures = () => call<null>('reset_video_thumbnail_failures');

export const regenerateSelectedThumbnails = (mediaIds: number[]) =>
  call<null>('regenerate_selected_thumbnails', { mediaIds });

export const ensurePreview = (mediaId: number) => call<string>('ensure_preview', { mediaId });

export const getPreviewPath = (mediaId: number) => call<string>('get_preview_path_cmd', { mediaId });
