// The export dialog's state: the form (kept between openings), the preview of what the selection
// holds, and one export job at a time followed through its events until its summary arrives.
import {
  errorMessage,
  exportMedia,
  getExportPreview,
  listen,
  pickFolder,
  type ExportOptions,
  type ExportPreview,
  type ExportProgress,
  type ExportSummary,
  type UnlistenFn,
} from '../../lib/api';

export type ExportFormat = 'original' | 'jpeg' | 'png';

export const SIZE_PRESETS = [512, 1024, 2048, 4096];

/** Smaller pictures are of no use, larger ones only cost memory; the back end refuses the same. */
export const MAX_DIMENSION_MIN = 100;
export const MAX_DIMENSION_MAX = 10000;
export const MAX_DIMENSION_PROBLEM = 'Max dimension must be a whole number of pixels from 100 to 10000';

export interface ExportHost {
  ids(): number[];
  onExportComplete(): void;
}

/** A byte count as the preview shows it: B, KB, MB (one decimal) or GB (two decimals). */
export function sizeText(bytes: number): string {
  const k = 1024;
  if (bytes < k) return `${bytes} B`;
  if (bytes < k * k) return `${(bytes / k).toFixed(1)} KB`;
  if (bytes < k * k * k) return `${(bytes / (k * k)).toFixed(1)} MB`;
  return `${(bytes / (k * k * k)).toFixed(2)} GB`;
}

const plural = (n: number) => (n === 1 ? '' : 's');

/** "3 photos, 1 video": each count only when above 0. */
export function countsText(preview: ExportPreview): string {
  const parts: string[] = [];
  if (preview.photo_count > 0) parts.push(`${preview.photo_count} photo${plural(preview.photo_count)}`);
  if (preview.video_count > 0) parts.push(`${preview.video_count} video${plural(preview.video_count)}`);
  return parts.join(', ');
}

export class ExportState {
  destination = $state('');
  resize = $state(false);
  // What the number field holds: empty (null) or any number typed, until it is checked.
  maxDimension = $state<number | null>(2048);
  format = $state<ExportFormat>('original');
  quality = $state(90);
  stripMetadata = $state(false);
  previewLoading = $state(false);
  exporting = $state(false);
  error = $state<string | null>(null);
  preview = $state<ExportPreview | null>(null);
  progress = $state<ExportProgress | null>(null);
  summary = $state<ExportSummary | null>(null);

  private unlisten: UnlistenFn[] = [];
  private previewRun = 0;

  constructor(private readonly host: ExportHost) {}

  /** Why the form cannot be sent as it is, or null: a max dimension out of bounds while resizing. */
  get problem(): string | null {
    const size = this.maxDimension;
    const usable =
      typeof size === 'number' && Number.isInteger(size) && size >= MAX_DIMENSION_MIN && size <= MAX_DIMENSION_MAX;
    return this.resize && !usable ? MAX_DIMENSION_PROBLEM : null;
  }

  /** The options sent with export_media, built from the form as it is now. */
  options(): ExportOptions {
    const options: ExportOptions = { destination: this.destination, strip_metadata: this.stripMetadata };
    if (this.resize && this.maxDimension !== null) options.resize = this.maxDimension;
    if (this.format !== 'original') options.format = this.format;
    if (this.format === 'jpeg') options.quality = this.quality;
    return options;
  }

  async loadPreview(ids: number[]): Promise<void> {
    const run = ++this.previewRun;
    this.previewLoading = true;
    this.error = null;
    try {
      const preview = await getExportPreview(ids);
      if (run === this.previewRun) this.preview = preview;
    } catch (e) {
      if (run === this.previewRun) this.error = errorMessage(e);
    } finally {
      if (run === this.previewRun) this.previewLoading = false;
    }
  }

  /** Hiding the dialog (or a change of ids while hidden) forgets the last run; the form stays. */
  resetRun(): void {
    this.progress = null;
    this.summary = null;
    this.error = null;
  }

  async browse(): Promise<void> {
    try {
      const chosen = await pickFolder('Select destination folder');
      if (chosen) this.destination = chosen;
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  private stopListening(): void {
    for (const stop of this.unlisten) stop();
    this.unlisten = [];
  }

  async start(): Promise<void> {
    if (!this.destination) {
      this.error = 'Please select a destination folder';
      return;
    }
    if (this.problem) {
      this.error = this.problem;
      return;
    }
    this.error = null;
    this.summary = null;
    this.progress = null;
    this.exporting = true;
    const options = this.options();
    const ids = this.host.ids();
    try {
      // Both subscriptions are in place before the command is sent, so that no event is missed.
      this.unlisten = await Promise.all([
        listen('export-progress', (event) => {
          this.progress = event.payload;
        }),
        listen('export-complete', (event) => {
          this.summary = event.payload;
          this.exporting = false;
          this.stopListening();
          if (event.payload.exported > 0) this.host.onExportComplete();
        }),
      ]);
      await exportMedia(ids, options);
    } catch (e) {
      this.error = errorMessage(e);
      this.exporting = false;
      this.stopListening();
    }
  }
}
