// The slideshow settings dialog's state: the saved profiles, the editor of a new or an existing
// profile with its sources (library folders, albums, browsed folders), deletion after a
// confirmation, and playing a saved profile by turning its sources into one list of files.
import {
  createSlideshow,
  deleteSlideshow,
  errorMessage,
  getAlbums,
  getAlbumSlideshowMedia,
  getSlideshows,
  getSources,
  pickSlideshowFolders,
  scanSlideshowFolders,
  updateSlideshow,
  type Album,
  type NewSlideshowProfile,
  type SlideshowFile,
  type SlideshowProfile,
  type Source,
} from '../../lib/api';
import { splitSources } from './sourceRules';

export type SourceTab = 'library' | 'albums' | 'browse';

export interface SettingsCallbacks {
  onClose: () => void;
  onPlay: (id: number, files: SlideshowFile[]) => void;
  onPlayCurrentView: () => void;
}

export class SlideshowSettingsState {
  profiles = $state.raw<SlideshowProfile[]>([]);
  busy = $state(false);
  error = $state<string | null>(null);
  creating = $state(false);
  editing = $state(false);
  editingProfile = $state.raw<SlideshowProfile | null>(null);
  name = $state('');
  folders = $state<string[]>([]);
  interval = $state(5);
  transition = $state('fade');
  shuffle = $state(true);
  includeVideos = $state(true);
  muteVideos = $state(false);
  tab = $state<SourceTab>('library');
  sources = $state.raw<Source[]>([]);
  albums = $state.raw<Album[]>([]);
  toDelete = $state.raw<SlideshowProfile | null>(null);
  confirmOpen = $state(false);

  constructor(private readonly callbacks: () => SettingsCallbacks) {}

  get editorOpen(): boolean {
    return this.creating || this.editing;
  }

  /** The folder entries that are no library source's path. */
  get browseEntries(): string[] {
    const library = new Set(this.sources.map((s) => s.path));
    return splitSources(this.folders).folders.filter((f) => !library.has(f));
  }

  /** Runs an action with the busy flag; its failure goes to the banner. */
  private async run(action: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.error = null;
    try {
      await action();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.busy = false;
    }
  }

  load(): Promise<void> {
    return this.run(async () => {
      this.profiles = await getSlideshows();
    });
  }

  private async loadSourcesAndAlbums(): Promise<void> {
    try {
      [this.sources, this.albums] = await Promise.all([getSources(), getAlbums()]);
    } catch (e) {
      console.error('Failed to load sources/albums:', e);
    }
  }

  private resetFields(): void {
    this.name = '';
    this.folders = [];
    this.interval = 5;
    this.transition = 'fade';
    this.shuffle = true;
    this.includeVideos = true;
    this.muteVideos = false;
    this.tab = 'library';
  }

  startNew(): Promise<void> {
    this.creating = true;
    this.editing = false;
    this.editingProfile = null;
    this.resetFields();
    this.name = 'New Slideshow';
    return this.loadSourcesAndAlbums();
  }

  edit(profile: SlideshowProfile): Promise<void> {
    this.editing = true;
    this.creating = false;
    this.editingProfile = profile;
    this.name = profile.name;
    this.folders = [...profile.folders];
    this.interval = profile.interval_seconds;
    this.transition = profile.transition_type;
    this.shuffle = profile.shuffle;
    this.includeVideos = profile.include_videos;
    this.muteVideos = profile.video_mute;
    return this.loadSourcesAndAlbums();
  }

  leaveEditor(): void {
    this.creating = false;
    this.editing = false;
    this.editingProfile = null;
    this.resetFields();
  }

  /** Adds the entry at the end when `on`, else removes it. */
  setEntry(entry: string, on: boolean): void {
    const has = this.folders.includes(entry);
    if (on && !has) this.folders = [...this.folders, entry];
    else if (!on && has) this.removeEntry(entry);
  }

  removeEntry(entry: string): void {
    this.folders = this.folders.filter((f) => f !== entry);
  }

  /** The folder picker; each chosen folder not yet listed goes at the end. Closed: nothing added. */
  addFolders(): Promise<void> {
    return this.run(async () => {
      const chosen = await pickSlideshowFolders();
      const next = [...this.folders];
      for (const path of chosen) if (!next.includes(path)) next.push(path);
      this.folders = next;
    });
  }

  save(): Promise<void> {
    const name = this.name.trim();
    if (!name) {
      this.error = 'Name is required';
      return Promise.resolve();
    }
    if (this.folders.length === 0) {
      this.error = 'At least one source is required';
      return Promise.resolve();
    }
    return this.run(async () => {
      const fields: NewSlideshowProfile = {
        name,
        folders: [...this.folders],
        interval_seconds: this.interval,
        transition_type: this.transition,
        shuffle: this.shuffle,
        include_videos: this.includeVideos,
        video_mute: this.muteVideos,
      };
      if (this.creating) await createSlideshow(fields);
      else if (this.editingProfile) await updateSlideshow(this.editingProfile.id, fields);
      this.profiles = await getSlideshows();
      this.leaveEditor();
    });
  }

  askDelete(profile: SlideshowProfile): void {
    this.toDelete = profile;
    this.confirmOpen = true;
  }

  cancelDelete(): void {
    this.confirmOpen = false;
    this.toDelete = null;
  }

  confirmDelete(): Promise<void> {
    const profile = this.toDelete;
    if (!profile) return Promise.resolve();
    return this.run(async () => {
      await deleteSlideshow(profile.id);
      this.profiles = await getSlideshows();
      this.cancelDelete();
      if (this.editingProfile?.id === profile.id) this.leaveEditor();
    });
  }

  /** Plays the saved profile (not the editor's fields): folders first, then each album. */
  play(profile: SlideshowProfile): Promise<void> {
    return this.run(async () => {
      const { folders, albumIds } = splitSources(profile.folders);
      const files: SlideshowFile[] = folders.length > 0 ? await scanSlideshowFolders(folders, profile.include_videos) : [];
      for (const id of albumIds) files.push(...(await getAlbumSlideshowMedia(id, profile.include_videos)));
      if (files.length === 0) {
        this.error = 'No media files found in selected sources';
        return;
      }
      const { onPlay, onClose } = this.callbacks();
      onPlay(profile.id, files);
      onClose();
    });
  }

  playCurrentView(): void {
    const { onPlayCurrentView, onClose } = this.callbacks();
    onPlayCurrentView();
    onClose();
  }

  /** The dialog's close button, backdrop or Escape on the backdrop. */
  close(): void {
    this.leaveEditor();
    this.callbacks().onClose();
  }

  /** Escape anywhere while shown: the confirmation, else the editor, else the dialog. */
  escape(): void {
    if (this.confirmOpen) this.cancelDelete();
    else if (this.editorOpen) this.leaveEditor();
    else this.close();
  }
}
