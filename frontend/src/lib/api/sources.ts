// Watched folders: adding, changing, removing and rescanning them.
import { call } from './call';
import type { ScanResult, Source, SourceUpdate } from './types';

export const addSource = (path: string, displayName?: string | null) =>
  call<ScanResult>('add_source', { path, displayName });

export const getSources = () => call<Source[]>('get_sources');

/** Sends each present field of `fields` under its camelCase key. */
export const updateSource = (sourceId: number, fields: SourceUpdate) =>
  call<null>('update_source', {
    sourceId,
    displayName: fields.display_name,
    scanSubfolders: fields.scan_subfolders,
    watchEnabled: fields.watch_enabled,
  });

export const deleteSource = (sourceId: number) => call<null>('delete_source', { sourceId });

export const rescanSource = (sourceId: number) => call<ScanResult>('rescan_source', { sourceId });
