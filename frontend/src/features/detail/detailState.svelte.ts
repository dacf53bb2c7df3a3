// The state of the single-item viewer: the loaded detail, what the picture or video area shows,
// the tags, the edit record, the cloud download and the video conversion, and the actions of the
// info panel. Every load and action remembers which item it began for; an answer that arrives
// after the user moved to another item (or closed the viewer) is dropped.
import {
  addTagsToMedia,
  assetUrl,
  downloadCloudFile,
  ensurePreview,
  errorMessage,
  exportEdited,
  extractExifMetadata,
  getCloudStatus,
  getMediaDetail,
  getMediaTags,
  getPreviewPath,
  getThumbnailData,
  getTranscodedPath,
  listen,
  printMedia,
  probeVideo,
  removeTagsFromMedia,
  saveEdits,
  setDateTaken,
  setMediaFavorite,
  shellOpen,
  transcodeVideo,
  type EditInstructions,
  type MediaDetail,
  type Tag,
  type UnlistenFn,
} from '../../lib/api';
import { NEW_CROP, defaultEdits, editsJson, parseEdits } from '../../lib/editGeometry';
import { dateInputValue, storedDate } from './format';
import { ignoreError } from '../../lib/ignoreError';

export interface DownloadProgress {
  bytes_downloaded: number;
  total_bytes: number | null;
  percent: number;
}

export interface DetailHost {
  onUpdate(): void;
  alert(text: string): void;
}

type BusyFlag = 'favorite' | 'tags' | 'date' | 'print' | 'save' | 'export';

const log = (context: string, e: unknown) => console.error(`[DetailView] ${context}:`, e);

export class DetailState {
  detail = $state<MediaDetail | null>(null);
  loading = $state(false);
  error = $state<string | null>(null);
  imageSrc = $state<string | null>(null);
  videoSrc = $state<string | null>(null);
  tags = $state<Tag[]>([]);
  edits = $state<EditInstructions>(defaultEdits());
  cloudOnly = $state(false);
  downloading = $state(false);
  downloadProgress = $state<DownloadProgress | null>(null);
  converting = $state(false);
  conversionPercent = $state(0);
  conversionError = $state<string | null>(null);
  playerKey = $state(0);
  conversionTried = $state(false);
  previewLoading = $state(false);
  showingFullSize = $state(false);
  cropMode = $state(false);
  cropRatio = $state<number | null>(null);
  busy = $state({ favorite: false, tags: false, date: false, print: false, save: false, export: false });
  dateEditing = $state(false);
  dateInput = $state('');

  /** The item the viewer shows now; loads compare against it. */
  private itemId: number | null = null;
  /** Counts item changes: an answer of an earlier generation is stale. */
  private generation = 0;

  constructor(private readonly host: DetailHost) {}

  private current(generation: number): boolean {
    return generation === this.generation;
  }

  get id(): number | null {
    return this.itemId;
  }

  get isPhoto(): boolean {
    return this.detail?.media_type === 'photo';
  }

  /** Shows another item, or nothing (null). */
  show(id: number | null): void {
    if (id === this.itemId) return;
    this.itemId = id;
    const generation = ++this.generation;
    this.showingFullSize = false;
    if (id === null) {
      this.detail = null;
      this.imageSrc = null;
      this.videoSrc = null;
      this.tags = [];
      return;
    }
    void this.loadTags(id, generation);
    void this.loadDetail(id, generation);
  }

  private async loadTags(id: number, generation: number): Promise<void> {
    this.tags = [];
    try {
      const tags = await getMediaTags(id);
      if (this.current(generation)) this.tags = tags;
    } catch (e) {
      log('Failed to load tags', e);
    }
  }

  private reset(): void {
    this.detail = null;
    this.loading = true;
    this.error = null;
    this.imageSrc = null;
    this.videoSrc = null;
    this.edits = defaultEdits();
    this.cloudOnly = false;
    this.downloading = false;
    this.downloadProgress = null;
    this.converting = false;
    this.conversionPercent = 0;
    this.conversionError = null;
    this.playerKey = 0;
    this.conversionTried = false;
    this.previewLoading = false;
    this.showingFullSize = false;
    this.cropMode = false;
    this.cropRatio = null;
    this.busy = { favorite: false, tags: false, date: false, print: false, save: false, export: false };
    this.dateEditing = false;
    this.dateInput = '';
  }

  private async thumbnail(id: number): Promise<string | null> {
    try {
      return await getThumbnailData(id);
    } catch (e) {
      log('Failed to load thumbnail', e);
      return null;
    }
  }

  private async loadDetail(id: number, generation: number): Promise<void> {
    this.reset();
    const stale = () => !this.current(generation);
    try {
      const detail = await getMediaDetail(id);
      if (stale()) return;
      this.detail = detail;
      this.edits = parseEdits(detail.edits_json);
      if (!detail.file_exists || detail.media_type === 'photo') {
        const thumb = await this.thumbnail(id);
        if (stale()) return;
        this.imageSrc = thumb;
        this.loading = false;
        if (detail.file_exists) void this.loadPreview(id, generation);
        return;
      }
      try {
        const status = await getCloudStatus(detail.file_path);
        if (stale()) return;
        if (status.is_cloud) {
          this.cloudOnly = true;
          this.imageSrc = await this.thumbnail(id);
          if (stale()) return;
          this.loading = false;
          void this.downloadCloud();
          return;
        }
      } catch (e) {
        log('Failed to check cloud status', e);
      }
      const thumb = await this.thumbnail(id);
      if (stale()) return;
      this.imageSrc = thumb;
      let probe = null;
      try {
        probe = await probeVideo(id);
      } catch (e) {
        log('Failed to probe video', e);
      }
      if (stale()) return;
      if (probe && !probe.is_real_video) {
        this.imageSrc = assetUrl(detail.file_path);
        return;
      }
      const transcoded = await getTranscodedPath(id);
      if (stale()) return;
      if (transcoded) this.videoSrc = assetUrl(transcoded);
      else if (!probe || probe.can_play_native) this.videoSrc = assetUrl(detail.file_path);
      else {
        this.loading = false;
        await this.convert();
      }
    } catch (e) {
      if (!stale()) this.error = errorMessage(e);
    } finally {
      if (!stale()) this.loading = false;
    }
  }

  private async loadPreview(id: number, generation: number): Promise<void> {
    this.previewLoading = true;
    try {
      let path: string;
      try {
        path = await getPreviewPath(id);
      } catch (e) {
        ignoreError(e, 'No stored preview: one is made now');
        path = await ensurePreview(id);
      }
      if (this.current(generation) && !this.showingFullSize) this.imageSrc = assetUrl(path);
    } catch (e) {
      console.warn('[DetailView] No preview, the thumbnail stays:', e);
    } finally {
      if (this.current(generation)) this.previewLoading = false;
    }
  }

  /** "Full Res": the photo's own file, downloaded first when it is only in the cloud. */
  async showFullSize(): Promise<void> {
    const detail = this.detail;
    if (!detail || !this.isPhoto) return;
    const generation = this.generation;
    this.showingFullSize = true;
    try {
      const status = await getCloudStatus(detail.file_path);
      if (status.is_cloud) {
        this.downloading = true;
        this.downloadProgress = { bytes_downloaded: 0, total_bytes: null, percent: 0 };
        const stop = await listen('cloud-download-progress', (e) => {
          if (this.current(generation)) this.downloadProgress = e.payload as unknown as DownloadProgress;
        });
        try {
          await downloadCloudFile(detail.file_path);
        } finally {
          stop();
          if (this.current(generation)) {
            this.downloading = false;
            this.downloadProgress = null;
          }
        }
      }
      if (this.current(generation)) this.imageSrc = assetUrl(detail.file_path);
    } catch (e) {
      log('Failed to show full size', e);
      if (this.current(generation)) this.showingFullSize = false;
    }
  }

  /** "Preview": back to the preview. */
  showPreview(): void {
    if (this.itemId === null) return;
    this.showingFullSize = false;
    void this.loadPreview(this.itemId, this.generation);
  }

  /** Downloads an online-only file, then shows it. */
  async downloadCloud(): Promise<void> {
    const detail = this.detail;
    const id = this.itemId;
    if (!detail || id === null || this.downloading) return;
    const generation = this.generation;
    const stale = () => !this.current(generation);
    this.downloading = true;
    let stop: UnlistenFn | null = null;
    try {
      stop = await listen('cloud-download-progress', (e) => {
        if (!stale()) this.downloadProgress = e.payload as unknown as DownloadProgress;
      });
      const ok = await downloadCloudFile(detail.file_path);
      if (stale()) return;
      if (!ok) {
        this.error = 'Download may still be in progress. Please try again in a moment.';
        return;
      }
      this.cloudOnly = false;
      this.downloadProgress = null;
      if (detail.media_type === 'photo') this.imageSrc = assetUrl(detail.file_path);
      else {
        try {
          const probe = await probeVideo(id);
          if (stale()) return;
          if (!probe.is_real_video) this.imageSrc = assetUrl(detail.file_path);
          else if (probe.can_play_native) this.videoSrc = assetUrl(detail.file_path);
          else void this.convert();
        } catch (e) {
          log('Failed to probe video', e);
          if (!stale()) this.videoSrc = assetUrl(detail.file_path);
        }
      }
      try {
        await extractExifMetadata(id);
        const fresh = await getMediaDetail(id);
        if (!stale()) this.detail = fresh;
        this.host.onUpdate();
      } catch (e) {
        log('Failed to refresh after download', e);
      }
    } catch (e) {
      if (!stale()) this.error = `Failed to download file: ${errorMessage(e)}`;
    } finally {
      stop?.();
      if (!stale()) this.downloading = false;
    }
  }

  /** Converts the video into a form the page plays, with progress. */
  async convert(): Promise<void> {
    const id = this.itemId;
    if (id === null || this.converting) return;
    const generation = this.generation;
    const stale = () => !this.current(generation);
    this.converting = true;
    this.conversionPercent = 0;
    this.conversionError = null;
    let stop: UnlistenFn | null = null;
    try {
      stop = await listen('transcode-progress', (e) => {
        const p = e.payload as { media_id?: number; percent?: number };
        if (!stale() && p.media_id === id) this.conversionPercent = Math.round(Number(p.percent) || 0);
      });
      const path = await transcodeVideo(id);
      if (stale()) return;
      this.videoSrc = assetUrl(path);
      this.playerKey += 1;
    } catch (e) {
      log('Conversion failed', e);
      if (!stale()) this.conversionError = errorMessage(e);
    } finally {
      stop?.();
      if (!stale()) {
        this.converting = false;
        this.conversionPercent = 0;
      }
    }
  }

  /** The player failed, or loaded without a usable duration: convert once per item. */
  playbackFailed(): void {
    if (this.conversionTried || this.converting) return;
    this.conversionTried = true;
    void this.convert();
  }

  videoMetadata(duration: number): void {
    if (!Number.isFinite(duration) || duration <= 0) this.playbackFailed();
  }

  async openExternally(): Promise<void> {
    if (!this.detail) return;
    try {
      await shellOpen(this.detail.file_path);
    } catch (e) {
      log('Failed to open in external player', e);
    }
  }

  /** The page changed the item's favourite flag. */
  syncFavorite(id: number, flag: boolean): void {
    if (this.detail && this.detail.id === id && this.detail.is_favorite !== flag) this.detail = { ...this.detail, is_favorite: flag };
  }

  /**
   * Runs a user action, one at a time per busy flag, for the item shown when it started;
   * `shown()` tells the action whether that item is still the one on screen.
   */
  private async action(flag: BusyFlag, work: (id: number, shown: () => boolean) => Promise<void>, onError: (e: unknown) => void) {
    const id = this.itemId;
    if (id === null || this.busy[flag]) return;
    const generation = this.generation;
    const shown = () => this.current(generation);
    this.busy[flag] = true;
    try {
      await work(id, shown);
    } catch (e) {
      onError(e);
    } finally {
      if (shown()) this.busy[flag] = false;
    }
  }

  toggleFavorite(): Promise<void> {
    return this.action(
      'favorite',
      async (id, shown) => {
        const next = !this.detail!.is_favorite;
        await setMediaFavorite(id, next);
        if (shown() && this.detail) this.detail = { ...this.detail, is_favorite: next };
        this.host.onUpdate();
      },
      (e) => log('Failed to set favorite', e),
    );
  }

  print(): Promise<void> {
    return this.action(
      'print',
      async (id) => {
        await printMedia(id);
        this.host.alert('Sent to the printer.');
      },
      (e) => this.host.alert(`Failed to print: ${errorMessage(e)}`),
    );
  }

  addTag(tag: Tag): Promise<void> {
    return this.action(
      'tags',
      async (id, shown) => {
        await addTagsToMedia(id, [tag.id]);
        if (shown()) this.tags = [...this.tags, tag];
        this.host.onUpdate();
      },
      (e) => log('Failed to add tag', e),
    );
  }

  removeTag(tagId: number): Promise<void> {
    return this.action(
      'tags',
      async (id, shown) => {
        await removeTagsFromMedia(id, [tagId]);
        if (shown()) this.tags = this.tags.filter((t) => t.id !== tagId);
        this.host.onUpdate();
      },
      (e) => log('Failed to remove tag', e),
    );
  }

  openDateEditor(): void {
    this.dateInput = dateInputValue(this.detail?.date_taken);
    this.dateEditing = true;
  }

  cancelDateEditor(): void {
    this.dateEditing = false;
    this.dateInput = '';
  }

  saveDate(): Promise<void> {
    if (!this.detail || !this.dateInput) return Promise.resolve();
    const text = storedDate(this.dateInput);
    if (!text) {
      log('Unreadable date', this.dateInput);
      return Promise.resolve();
    }
    return this.action(
      'date',
      async (id, shown) => {
        await setDateTaken(id, text);
        if (shown() && this.detail) {
          this.detail = { ...this.detail, date_taken: text };
          this.dateEditing = false;
          this.dateInput = '';
        }
        this.host.onUpdate();
      },
      (e) => log('Failed to set date', e),
    );
  }

  /** The panel's crop switch or ratio; a first crop is the centred 80% rectangle. */
  cropChanged(on: boolean, ratio: number | null): void {
    this.cropMode = on;
    this.cropRatio = ratio;
    if (on && !this.edits.crop) this.edits.crop = { ...NEW_CROP };
  }

  /** The panel has reset the edits; nothing is stored until Save. */
  editsReset(): void {
    this.cropMode = false;
    this.cropRatio = null;
  }

  /** Stores the edits as they are now and notes the stored text on the shown detail. */
  private async storeEdits(id: number, shown: () => boolean): Promise<void> {
    const text = editsJson(this.edits);
    await saveEdits(id, text);
    if (shown() && this.detail) this.detail = { ...this.detail, edits_json: text };
  }

  saveEdits(): Promise<void> {
    return this.action(
      'save',
      async (id, shown) => {
        await this.storeEdits(id, shown);
        this.host.onUpdate();
        this.host.alert('Edits saved.');
      },
      (e) => this.host.alert(`Failed to save edits: ${errorMessage(e)}`),
    );
  }

  exportCopy(): Promise<void> {
    return this.action(
      'export',
      async (id, shown) => {
        await this.storeEdits(id, shown);
        const path = await exportEdited(id);
        this.host.onUpdate();
        this.host.alert(`Edited copy saved to:\n${path}`);
      },
      (e) => this.host.alert(`Export failed: ${errorMessage(e)}`),
    );
  }
}
