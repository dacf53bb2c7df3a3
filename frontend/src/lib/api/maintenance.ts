// Upkeep of the caches: orphaned thumbnails and the missing-thumbnail diagnosis.
import { call } from './call';
import type { ThumbnailCleanupResult, ThumbnailDiagnosis } from './types';

export const cleanupOrphanedThumbnails = () => call<ThumbnailCleanupResult>('cleanup_orphaned_thumbnails');

export const diagnoseMissingThumbnails = (sampleLimit: number) =>
  call<ThumbnailDiagnosis>('diagnose_missing_thumbnails', { sampleLimit });
