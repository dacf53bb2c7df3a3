// The back-end events, with their payloads, and the subscription calls. The map names every
// event the back end sends (a back-end test compares the two lists). Every subscriber keeps the
// stop function that `listen` resolves with and calls it when it is taken down or its operation
// is over.
import { listen as listenRaw, type BackendEvent, type UnlistenFn } from '../framework';
import type { ScanResult } from './types';

export type { BackendEvent, UnlistenFn };

export interface ScanProgress {
  files_found: number;
  files_added: number;
  files_skipped: number;
  current_file: string;
  current_folder: string;
}

export interface SyncProgress {
  phase: string;
  current: number;
  total: number;
  message: string;
}

/** Its keys depend on the part of sync that sends it. */
export interface SyncUpdate {
  incremental_push?: boolean;
  items_pushed?: number;
  changes_applied?: number;
  initial_pull_complete?: boolean;
  items_pulled?: number;
  initial_sync_complete?: boolean;
  items_reconciled?: number;
  thumbnails_regenerated?: number;
}

export interface FfmpegDownloadProgress {
  message?: string;
  phase?: string;
  bytes_downloaded?: number;
  total_bytes?: number;
}

export interface FfmpegDownloadResult {
  success: boolean;
  error?: string;
}

/** Payload of `thumbnail-progress` and `hash-progress`. */
export interface ThumbnailProgress {
  total: number;
  completed: number;
  failed: number;
  current_file: string;
}

/** Payload of `thumbnail-ready`: items whose thumbnails were just made, sent while the batch goes on. */
export interface ThumbnailsReady {
  media_ids: number[];
}

export interface MediaProcessingSummary {
  total: number;
  generated: number;
  failed: number;
  skipped_cloud: number;
  errors: string[];
}

/** Payload of `reconcile-thumbnails-complete`: thumbnail files found again on disk, of those examined. */
export interface ThumbnailReconcileSummary {
  fixed: number;
  total: number;
}

/** Payload of `gps-extraction-progress`; `current_file` is empty in the opening event. */
export interface GpsProgress {
  total: number;
  completed: number;
  found: number;
  current_file: string;
}

export interface GpsSummary {
  total: number;
  found: number;
  no_gps: number;
  failed: number;
}

export interface RegenThumbnailProgress {
  completed: number;
  total: number;
  [key: string]: unknown;
}

/** The bulk commands send `bulk-progress` only for runs of this many units (items, or item and tag pairs) or more. */
export const BULK_PROGRESS_MIN = 100;

export interface BulkProgress {
  operation: 'favorite' | 'delete' | 'tags';
  processed: number;
  total: number;
}

export interface DeviceProgress {
  operation: string;
  current: number;
  total: number;
  current_file: string;
}

/** Payload of `reconcile-progress`: items whose paths were checked so far, and those found again. */
export interface ReconcileProgress {
  checked: number;
  fixed: number;
  total: number;
}

export interface ReconcileComplete {
  fixed: number;
  total: number;
  [key: string]: unknown;
}

/** Payload of `duplicate-scan-progress`. */
export interface DuplicateScanProgress {
  total_comparisons: number;
  completed: number;
  duplicates_found: number;
}

/** A payload whose fields belong to the component that reads it. */
export interface ExportProgress {
  current: number;
  total: number;
  current_file: string;
  exported: number;
  skipped: number;
  errors: string[];
}

export interface ExportSummary {
  exported: number;
  skipped: number;
  errors: string[];
  /** Exported items whose copy holds less than the original, "{file name}: {what}". */
  notes?: string[];
}

export type EventRecord = Record<string, unknown>;

/** The events of the user interface and what each carries. */
export interface EventPayloads {
  'watcher-file-added': unknown;
  'scan-progress': ScanProgress;
  'scan-complete': ScanResult;
  'sync-progress': SyncProgress;
  'sync-update': SyncUpdate;
  'sync-error': { error: string };
  'reconcile-progress': ReconcileProgress;
  'reconcile-complete': ReconcileComplete;
  'ffmpeg-download-progress': FfmpegDownloadProgress;
  'ffmpeg-download-complete': FfmpegDownloadResult;
  'thumbnail-progress': ThumbnailProgress;
  'thumbnail-ready': ThumbnailsReady;
  'thumbnail-complete': MediaProcessingSummary;
  'reconcile-thumbnails-complete': ThumbnailReconcileSummary;
  'regen-thumbnail-progress': RegenThumbnailProgress;
  'regen-thumbnail-complete': unknown;
  'gps-extraction-progress': GpsProgress;
  'gps-extraction-complete': GpsSummary;
  'bulk-progress': BulkProgress;
  'cloud-download-progress': EventRecord;
  'transcode-progress': EventRecord;
  'hash-progress': ThumbnailProgress;
  'hash-complete': EventRecord;
  'duplicate-scan-progress': DuplicateScanProgress;
  'duplicate-scan-complete': EventRecord;
  'export-progress': ExportProgress;
  'export-complete': ExportSummary;
  'device-scan-progress': DeviceProgress;
  'device-import-progress': DeviceProgress;
}

export type EventName = keyof EventPayloads;

/**
 * Subscribes `handler` to a back-end event. Resolves with the stop function once the event
 * stream is open, so an event sent after that reaches the handler.
 */
export function listen<K extends EventName>(
  event: K,
  handler: (event: BackendEvent<EventPayloads[K]>) => void,
): Promise<UnlistenFn> {
  return listenRaw<EventPayloads[K]>(event, handler);
}

/**
 * Runs a command that starts a background job and resolves with the payload of the job's
 * completion event. The subscription is in place before the command is sent, and the
 * completion is taken whether it arrives before or after the command's own reply. A command
 * that fails rejects with its text and drops the subscription.
 */
export async function runUntilEvent<K extends EventName>(
  completion: K,
  start: () => Promise<unknown>,
): Promise<EventPayloads[K]> {
  let finish!: (payload: EventPayloads[K]) => void;
  const completed = new Promise<EventPayloads[K]>((resolve) => (finish = resolve));
  const stop = await listen(completion, (event) => finish(event.payload));
  try {
    await start();
    return await completed;
  } finally {
    stop();
  }
}
