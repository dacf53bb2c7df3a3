// The bulk tag dialog's state: every tag to choose from, the tags chosen so far, and the one
// command that adds the chosen tags to every given item, followed by its progress when it is
// large enough for the back end to report any.
import {
  BULK_PROGRESS_MIN,
  addTagsToMediaBulk,
  errorMessage,
  getTags,
  listen,
  type BulkProgress,
  type Tag,
  type UnlistenFn,
} from '../../lib/api';

export interface BulkTagHost {
  mediaIds(): number[];
  onComplete(): void;
  onClose(): void;
}

export class BulkTagState {
  allTags = $state.raw<Tag[]>([]);
  /** In the order chosen, each tag once. */
  chosen = $state.raw<Tag[]>([]);
  loading = $state(false);
  applying = $state(false);
  error = $state<string | null>(null);
  progress = $state<BulkProgress | null>(null);

  constructor(private readonly host: BulkTagHost) {}

  async load(): Promise<void> {
    this.loading = true;
    try {
      this.allTags = await getTags();
    } catch (e) {
      console.error('Failed to load tags:', errorMessage(e));
    } finally {
      this.loading = false;
    }
  }

  get chosenIds(): number[] {
    return this.chosen.map((tag) => tag.id);
  }

  isChosen(id: number): boolean {
    return this.chosen.some((tag) => tag.id === id);
  }

  add(tag: Tag): void {
    if (!this.isChosen(tag.id)) this.chosen = [...this.chosen, tag];
  }

  remove(id: number): void {
    this.chosen = this.chosen.filter((tag) => tag.id !== id);
  }

  toggle(tag: Tag): void {
    if (this.isChosen(tag.id)) this.remove(tag.id);
    else this.add(tag);
  }

  /** Adds the chosen tags to every item; on success the dialog completes and closes. */
  async apply(): Promise<void> {
    if (this.applying) return;
    if (this.chosen.length === 0) {
      this.error = 'Please select at least one tag';
      return;
    }
    this.applying = true;
    this.error = null;
    this.progress = null;
    const mediaIds = this.host.mediaIds();
    const tagIds = this.chosenIds;
    let stop: UnlistenFn | null = null;
    try {
      // The back end reports progress from this many item and tag pairs on; the subscription is
      // in place before the command is sent, so that no report is missed.
      if (mediaIds.length * tagIds.length >= BULK_PROGRESS_MIN)
        stop = await listen('bulk-progress', (e) => (this.progress = e.payload));
      await addTagsToMediaBulk(mediaIds, tagIds);
      this.host.onComplete();
      this.host.onClose();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      stop?.();
      this.applying = false;
      this.progress = null;
    }
  }
}
