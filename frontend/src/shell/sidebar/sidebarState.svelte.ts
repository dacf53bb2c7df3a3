// What the sidebar does beside drawing: the add-folder flow with its duplicate check, folder
// rescans with the layout's banner, album creation, the context menus' actions and the drops of
// media from the grid onto albums and tags.
import { get } from 'svelte/store';
import {
  addTagsToMediaBulk,
  addToAlbum,
  errorMessage,
  listen,
  pickFolder,
  type Source,
  type Tag,
  type UnlistenFn,
  type UpdateTag,
} from '../../lib/api';
import { DEFAULT_TAG_COLOR } from '../../features/tags/tagStyle';
import type { RescanBannerState } from '../layout/layoutState.svelte';
import {
  addAlbum,
  addSourceFolder,
  createTagAndReload,
  deleteTagAndReload,
  loadAlbums,
  loadSources,
  loadTags,
  removeAlbum,
  removeSource,
  removeTag,
  rescanSourceFolder,
  signalLibraryUpdate,
  sources,
  updateTagAndReload,
} from '../../lib/stores';

export const sidebarDelays = {
  dropSuccess: 1000,
  rescanBannerHide: 5000,
};

export const ADD_FOLDER_TITLE = 'Select a folder to add to library';

export type MenuKind = 'album' | 'tag' | 'folder';

/** Paths compared as the add-folder flow compares them: "/" separators, lower case. */
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, '/').toLowerCase();
  return norm(a) === norm(b);
}

/** The media ids of a drag from the grid, or null when the data is something else. */
export function draggedMediaIds(data: string): number[] | null {
  const parsed: unknown = JSON.parse(data);
  if (typeof parsed !== 'object' || parsed === null) return null;
  const { type, mediaIds } = parsed as { type?: unknown; mediaIds?: unknown };
  if (type !== 'media-items' || !Array.isArray(mediaIds) || mediaIds.length === 0) return null;
  return mediaIds as number[];
}

export class SidebarState {
  menu = $state<{ kind: MenuKind; id: number } | null>(null);
  menuX = $state(0);
  menuY = $state(0);

  albumDropTarget = $state<number | null>(null);
  tagDropTarget = $state<number | null>(null);
  albumDropSuccess = $state<number | null>(null);
  tagDropSuccess = $state<number | null>(null);

  createAlbumOpen = $state(false);
  albumName = $state('');
  albumDescription = $state('');
  creatingAlbum = $state(false);

  tagEditorOpen = $state(false);
  editingTag = $state<Tag | null>(null);
  folderSettingsOpen = $state(false);
  folderSettingsSource = $state<Source | null>(null);
  trashViewOpen = $state(false);

  alreadyAdded = $state<{ path: string; source: Source } | null>(null);

  private timers = new Set<ReturnType<typeof setTimeout>>();
  private rescanStop: UnlistenFn | null = null;
  /** Counts the folder rescans started, so that only the latest one drives the banner. */
  private rescanRun = 0;

  constructor(
    private readonly showRescanBanner: (banner: RescanBannerState | null) => void = () => {},
    private readonly refreshTrashCount: () => void = () => {},
  ) {}

  dispose(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.rescanStop?.();
    this.rescanStop = null;
  }

  private later(ms: number, fn: () => void): void {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
    }, ms);
    this.timers.add(timer);
  }

  // ---- Context menus ---------------------------------------------------------------------

  openMenu(kind: MenuKind, id: number, x: number, y: number): void {
    this.menu = { kind, id };
    this.menuX = x;
    this.menuY = y;
  }

  closeMenu(): void {
    this.menu = null;
  }

  menuOpenFor(kind: MenuKind, id: number): boolean {
    return this.menu?.kind === kind && this.menu.id === id;
  }

  // ---- Folders ---------------------------------------------------------------------------

  /** Picks a folder and adds it, or offers a rescan when the library has it already. */
  async addFolder(): Promise<void> {
    try {
      const path = await pickFolder(ADD_FOLDER_TITLE);
      if (typeof path !== 'string') return;
      const existing = get(sources).find((source) => samePath(source.path, path));
      if (existing) {
        this.alreadyAdded = { path, source: existing };
        return;
      }
      await addSourceFolder(path, null);
      signalLibraryUpdate();
    } catch (e) {
      console.error('Failed to add folder:', errorMessage(e));
    }
  }

  cancelAlreadyAdded(): void {
    this.alreadyAdded = null;
  }

  /** Runs one of the "Folder Already Added" choices on the matching source; the dialog closes first. */
  private async chooseForAlreadyAdded(failure: string, action: (source: Source) => Promise<unknown>): Promise<void> {
    const chosen = this.alreadyAdded;
    this.alreadyAdded = null;
    if (!chosen) return;
    try {
      await action(chosen.source);
      signalLibraryUpdate();
    } catch (e) {
      console.error(failure, errorMessage(e));
    }
  }

  rescanAlreadyAdded(): Promise<void> {
    return this.chooseForAlreadyAdded('Failed to rescan folder:', (source) => rescanSourceFolder(source.id));
  }

  /** Removes the source with all its data and adds its folder again (a display name is lost). */
  clearAndRescanAlreadyAdded(): Promise<void> {
    return this.chooseForAlreadyAdded('Failed to clear and rescan folder:', async (source) => {
      await removeSource(source.id);
      await addSourceFolder(source.path, null);
    });
  }

  /**
   * Rescans a folder with the layout's banner following the scan. The one banner belongs to the
   * latest rescan: an earlier rescan that ends later, or its delayed hiding, leaves it alone.
   */
  async rescanFolder(id: number): Promise<void> {
    this.closeMenu();
    const run = ++this.rescanRun;
    const show = (banner: RescanBannerState | null) => {
      if (run === this.rescanRun) this.showRescanBanner(banner);
    };
    show({ filesFound: 0, filesAdded: 0, complete: false });
    this.rescanStop?.();
    const stop = await listen('scan-progress', (e) => {
      show({ filesFound: e.payload.files_found, filesAdded: e.payload.files_added, complete: false });
    });
    this.rescanStop = stop;
    const unsubscribe = () => {
      stop();
      if (this.rescanStop === stop) this.rescanStop = null;
    };
    try {
      const result = await rescanSourceFolder(id);
      unsubscribe();
      show({ filesFound: result.files_found, filesAdded: result.files_added, complete: true });
      signalLibraryUpdate();
      this.later(sidebarDelays.rescanBannerHide, () => show(null));
    } catch (e) {
      unsubscribe();
      console.error('Failed to rescan folder:', errorMessage(e));
      show(null);
    }
  }

  openFolderSettings(id: number): void {
    this.closeMenu();
    const source = get(sources).find((s) => s.id === id);
    if (!source) return;
    this.folderSettingsSource = source;
    this.folderSettingsOpen = true;
  }

  closeFolderSettings(): void {
    this.folderSettingsOpen = false;
    void loadSources();
  }

  /** The folder settings' delete. */
  async deleteFolderFromSettings(id: number): Promise<void> {
    this.folderSettingsOpen = false;
    await this.removeFolder(id);
  }

  async removeFolder(id: number): Promise<void> {
    this.closeMenu();
    try {
      await removeSource(id);
      signalLibraryUpdate();
    } catch (e) {
      console.error('Failed to remove folder:', errorMessage(e));
    }
  }

  // ---- Albums and tags -------------------------------------------------------------------

  get canCreateAlbum(): boolean {
    return this.albumName.trim() !== '' && !this.creatingAlbum;
  }

  async createAlbum(): Promise<void> {
    if (!this.canCreateAlbum) return;
    this.creatingAlbum = true;
    const description = this.albumDescription.trim();
    try {
      await addAlbum(this.albumName.trim(), description === '' ? null : description);
    } finally {
      this.creatingAlbum = false;
      this.createAlbumOpen = false;
      this.albumName = '';
      this.albumDescription = '';
    }
  }

  async deleteAlbum(id: number): Promise<void> {
    await removeAlbum(id);
    this.closeMenu();
  }

  openTagEditor(tag: Tag | null): void {
    this.closeMenu();
    this.editingTag = tag;
    this.tagEditorOpen = true;
  }

  closeTagEditor(): void {
    this.tagEditorOpen = false;
    this.editingTag = null;
  }

  /**
   * The tag editor's save: a change of the tag being edited, or a new tag. A failure reaches the
   * editor, which shows it and stays open.
   */
  async saveTag(fields: { name: string; color: string }): Promise<void> {
    const tag = this.editingTag;
    if (!tag) return void (await createTagAndReload(fields));
    // Only what the user changed: a field sent as shown here could undo another PC's change of it.
    const updates: UpdateTag = {};
    if (fields.name !== tag.name) updates.name = fields.name;
    if (fields.color !== (tag.color || DEFAULT_TAG_COLOR)) updates.color = fields.color;
    await updateTagAndReload(tag.id, updates);
  }

  /** The tag editor's delete, of the tag being edited; a failure reaches the editor. */
  async deleteEditingTag(): Promise<void> {
    if (this.editingTag) await deleteTagAndReload(this.editingTag.id);
  }

  async deleteTag(id: number): Promise<void> {
    await removeTag(id);
    this.closeMenu();
  }

  closeTrashView(): void {
    this.trashViewOpen = false;
    this.refreshTrashCount();
    signalLibraryUpdate();
  }

  // ---- Drops from the grid ---------------------------------------------------------------

  async dropOnAlbum(albumId: number, data: string): Promise<void> {
    this.albumDropTarget = null;
    try {
      const ids = draggedMediaIds(data);
      if (!ids) return;
      await addToAlbum(albumId, ids);
      this.flashSuccess('album', albumId);
      void loadAlbums();
    } catch (e) {
      console.error('Failed to add media to album:', errorMessage(e));
    }
  }

  async dropOnTag(tagId: number, data: string): Promise<void> {
    this.tagDropTarget = null;
    try {
      const ids = draggedMediaIds(data);
      if (!ids) return;
      await addTagsToMediaBulk(ids, [tagId]);
      this.flashSuccess('tag', tagId);
      void loadTags();
    } catch (e) {
      console.error('Failed to add tag to media:', errorMessage(e));
    }
  }

  private flashSuccess(kind: 'album' | 'tag', id: number): void {
    if (kind === 'album') this.albumDropSuccess = id;
    else this.tagDropSuccess = id;
    this.later(sidebarDelays.dropSuccess, () => {
      if (kind === 'album' && this.albumDropSuccess === id) this.albumDropSuccess = null;
      if (kind === 'tag' && this.tagDropSuccess === id) this.tagDropSuccess = null;
    });
  }
}
