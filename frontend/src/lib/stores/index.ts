// The user-interface state that several components share: the lists of folders, albums and
// tags as the back end last reported them, the sidebar selection, the sync status, the
// library version counter, and the request flags by which one component asks another to open
// a dialog or start a flow. Nothing here outlives the window; the back end keeps every setting.
import { get, writable } from 'svelte/store';
import {
  addSource,
  createAlbum,
  createTag,
  deleteAlbum,
  deleteSource,
  deleteTag,
  errorMessage,
  getAlbumMedia,
  getAlbums,
  getSources,
  getSyncStatus,
  getTags,
  getThumbnailData,
  rescanSource,
  updateSource,
  updateTag,
} from '../api';
import type { Album, NewTag, ScanResult, Source, SourceUpdate, SyncStatus, Tag, UpdateTag } from '../api';
import { notices } from '../notices.svelte';
import { ignoreError } from '../ignoreError';

export const sources = writable<Source[]>([]);
export const sourcesLoading = writable(false);
export const selectedSource = writable<Source | null>(null);
export const scanningSourceId = writable<number | null>(null);

export const albums = writable<Album[]>([]);
export const albumsLoading = writable(false);
export const selectedAlbum = writable<Album | null>(null);
/** Album id → its cover picture as a thumbnail data URL. */
export const albumCovers = writable<Map<number, string>>(new Map());

export const tags = writable<Tag[]>([]);
export const tagsLoading = writable(false);
export const selectedTag = writable<Tag | null>(null);

export const syncStatus = writable<SyncStatus | null>(null);

/** The library shows the favourites only: the sidebar's "Favorites" and the filter's tick box. */
export const favoritesOnly = writable(false);

/** Each increment asks the library views to reload. */
export const libraryVersion = writable(0);

export const showDuplicateManager = writable(false);
export const showSlideshowSettings = writable(false);
/** A request to reset and regenerate every thumbnail; the library page takes it. */
export const triggerRegenThumbnails = writable(false);
/** A request to run the add-folder flow; the layout takes it. */
export const triggerAddFolder = writable(false);

// ---- Loading ---------------------------------------------------------------------------

export async function loadSources(): Promise<void> {
  sourcesLoading.set(true);
  try {
    sources.set(await getSources());
  } catch (e) {
    console.error('Failed to load sources:', errorMessage(e));
  } finally {
    sourcesLoading.set(false);
  }
}

/** The cover of one album: its cover item's thumbnail, else its first item's; null when none. */
async function albumCover(album: Album): Promise<string | null> {
  let mediaId = album.cover_media_id;
  if (mediaId == null) {
    if (album.item_count <= 0) return null;
    const first = await getAlbumMedia(album.id, 0, 1);
    if (first.length === 0) return null;
    mediaId = first[0].id;
  }
  const data = await getThumbnailData(mediaId);
  return data ? data : null;
}

// Covers of an older album list that finish late do not replace those of a newer one.
let coverGeneration = 0;

async function loadAlbumCovers(list: Album[]): Promise<void> {
  const generation = ++coverGeneration;
  const covers = new Map<number, string>();
  await Promise.all(
    list.map(async (album) => {
      try {
        const cover = await albumCover(album);
        if (cover) covers.set(album.id, cover);
      } catch (e) {
        // One album without a picture does not keep the others from theirs.
        ignoreError(e, `No cover for album ${album.id}`);
      }
    }),
  );
  if (generation === coverGeneration) albumCovers.set(covers);
}

/** Loads the album list; the covers load afterwards, and the call does not wait for them. */
export async function loadAlbums(): Promise<void> {
  albumsLoading.set(true);
  let list: Album[];
  try {
    list = await getAlbums();
  } catch (e) {
    console.error('Failed to load albums:', errorMessage(e));
    albumsLoading.set(false);
    return;
  }
  albums.set(list);
  albumsLoading.set(false);
  void loadAlbumCovers(list);
}

export async function loadTags(): Promise<void> {
  tagsLoading.set(true);
  try {
    tags.set(await getTags());
  } catch (e) {
    console.error('Failed to load tags:', errorMessage(e));
  } finally {
    tagsLoading.set(false);
  }
}

export async function loadSyncStatus(): Promise<void> {
  try {
    syncStatus.set(await getSyncStatus());
  } catch (e) {
    console.error('Failed to load sync status:', errorMessage(e));
    syncStatus.set(null);
  }
}

// ---- Changes (each reloads its list) ----------------------------------------------------

/** Adds and scans a folder. A failure reaches the caller. */
export async function addSourceFolder(path: string, displayName?: string | null): Promise<ScanResult> {
  const result = await addSource(path, displayName);
  await loadSources();
  return result;
}

/** Changes the present fields of a source. A failure reaches the caller. */
export async function editSource(id: number, fields: SourceUpdate): Promise<void> {
  await updateSource(id, fields);
  await loadSources();
}

/** Removes a source and its items. A failure reaches the caller. */
export async function removeSource(id: number): Promise<null> {
  const answer = await deleteSource(id);
  if (get(selectedSource)?.id === id) selectedSource.set(null);
  await loadSources();
  return answer;
}

/** Rescans a source; `scanningSourceId` names it while the rescan runs. A failure reaches the caller. */
export async function rescanSourceFolder(id: number): Promise<ScanResult> {
  scanningSourceId.set(id);
  try {
    const result = await rescanSource(id);
    await loadSources();
    return result;
  } finally {
    scanningSourceId.set(null);
  }
}

/** The new album's id, or null when it could not be created. */
export async function addAlbum(name: string, description?: string | null): Promise<number | null> {
  try {
    const id = await createAlbum(name, description);
    await loadAlbums();
    return id;
  } catch (e) {
    notices.notify(`Failed to create album: ${errorMessage(e, name)}`, 'error');
    return null;
  }
}

export async function removeAlbum(id: number): Promise<boolean> {
  try {
    await deleteAlbum(id);
    if (get(selectedAlbum)?.id === id) selectedAlbum.set(null);
    await loadAlbums();
    return true;
  } catch (e) {
    console.error('Failed to delete album:', errorMessage(e));
    return false;
  }
}

// The tag changes come twice: as the tag editor needs them, passing a failure on so that it can
// show the back end's text, and as the sidebar's menu uses them, logging it.

/** Creates a tag and reloads the list; returns the new id. A failure reaches the caller. */
export async function createTagAndReload(fields: NewTag): Promise<number> {
  const id = await createTag({ name: fields.name, color: fields.color });
  await loadTags();
  return id;
}

/**
 * Changes a tag and reloads the list. The selected tag, when it is this one, takes a new non-empty
 * name and any colour the updates carry (an empty one too). A failure reaches the caller.
 */
export async function updateTagAndReload(id: number, updates: UpdateTag): Promise<void> {
  await updateTag(id, updates);
  await loadTags();
  const selected = get(selectedTag);
  if (selected?.id === id) {
    const next = { ...selected };
    if (updates.name) next.name = updates.name;
    if ('color' in updates) next.color = updates.color ?? null;
    selectedTag.set(next);
  }
}

/** Deletes a tag, clears the selection when it was this tag, and reloads the list. A failure reaches the caller. */
export async function deleteTagAndReload(id: number): Promise<void> {
  await deleteTag(id);
  if (get(selectedTag)?.id === id) selectedTag.set(null);
  await loadTags();
}

/** Runs a tag change; a failure is logged under `context` and answered with `failed`. */
async function logFailure<T, F>(context: string, failed: F, change: () => Promise<T>): Promise<T | F> {
  try {
    return await change();
  } catch (e) {
    console.error(context, errorMessage(e));
    return failed;
  }
}

/** The new tag's id, or null when it could not be created. */
export const addTag = (fields: NewTag): Promise<number | null> =>
  logFailure('Failed to create tag:', null, () => createTagAndReload(fields));

export const editTag = (id: number, updates: UpdateTag): Promise<boolean> =>
  logFailure('Failed to update tag:', false, async () => {
    await updateTagAndReload(id, updates);
    return true;
  });

export const removeTag = (id: number): Promise<boolean> =>
  logFailure('Failed to delete tag:', false, async () => {
    await deleteTagAndReload(id);
    return true;
  });

// ---- Selection and signals --------------------------------------------------------------

export const selectSource = (source: Source | null) => selectedSource.set(source);
export const selectAlbum = (album: Album | null) => selectedAlbum.set(album);
export const selectTag = (tag: Tag | null) => selectedTag.set(tag);

/** The display name, else the last component of the path; the whole path when that is empty. */
export function getSourceDisplayName(source: Pick<Source, 'display_name' | 'path'>): string {
  if (source.display_name) return source.display_name;
  const last = source.path.replace(/\\/g, '/').split('/').pop();
  return last ? last : source.path;
}

export function signalLibraryUpdate(): void {
  libraryVersion.update((n) => n + 1);
}
