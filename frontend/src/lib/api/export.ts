// Exporting, editing and printing items.
import { call } from './call';
import type { ExportOptions, ExportPreview } from './types';

export const exportMedia = (mediaIds: number[], options: ExportOptions) =>
  call<null>('export_media', { mediaIds, options });

export const getExportPreview = (mediaIds: number[]) => call<ExportPreview>('get_export_preview', { mediaIds });

/** `editsJson` is the edit record as JSON text, exactly as the catalogue stores it. */
export const saveEdits = (mediaId: number, editsJson: string) => call<null>('save_edits', { mediaId, editsJson });

export const exportEdited = (mediaId: number) => call<string>('export_edited', { mediaId });

export const printMedia = (mediaId: number) => call<null>('print_media', { mediaId });
