// Thumbnails of an iPhone's photos for the import dialog: asked of the device five at a time at
// 300 pixels, with a short pause after each batch so the phone's file service is not flooded.
import type { DeviceObject } from '../../lib/api';

export const THUMBNAIL_BATCH = 5;
export const THUMBNAIL_PAUSE_MS = 50;
export const THUMBNAIL_SIZE = 300;

export interface ThumbnailLoader {
  // True for an id that already has a thumbnail or whose thumbnail failed before.
  known(id: string): boolean;
  // The data URL of one thumbnail.
  fetch(id: string): Promise<string>;
  loaded(id: string, url: string): void;
  failed(id: string): void;
  progress(done: number, total: number): void;
  // False once the device is no longer the selected one: the rest only counts as done.
  current(): boolean;
  pause(ms: number): Promise<void>;
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Loads the thumbnails of the photos among `files`, in their order, batch by batch.
export async function loadThumbnails(files: DeviceObject[], loader: ThumbnailLoader): Promise<void> {
  const photos = files.filter((o) => o.media_type === 'photo');
  let done = 0;
  loader.progress(done, photos.length);
  for (let start = 0; start < photos.length; start += THUMBNAIL_BATCH) {
    const batch = photos.slice(start, start + THUMBNAIL_BATCH);
    await Promise.all(
      batch.map(async (photo) => {
        if (loader.current() && !loader.known(photo.id)) {
          try {
            loader.loaded(photo.id, await loader.fetch(photo.id));
          } catch (e) {
            console.error('[DeviceImportDialog] Failed to load thumbnail:', e);
            loader.failed(photo.id);
          }
        }
        loader.progress(++done, photos.length);
      }),
    );
    await loader.pause(THUMBNAIL_PAUSE_MS);
  }
}
