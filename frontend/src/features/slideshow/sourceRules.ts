// How a profile's sources read: its `folders` entries are folder paths or "album:{id}" references.
import type { Album, Source } from '../../lib/api';

const ALBUM_PREFIX = 'album:';

export const isAlbumEntry = (entry: string) => entry.startsWith(ALBUM_PREFIX);
export const albumEntry = (id: number) => `${ALBUM_PREFIX}${id}`;
export const albumIdOf = (entry: string) => parseInt(entry.slice(ALBUM_PREFIX.length), 10);

/** The folder entries and the album ids, each in the order of the list. */
export function splitSources(folders: readonly string[]): { folders: string[]; albumIds: number[] } {
  const out = { folders: [] as string[], albumIds: [] as number[] };
  for (const entry of folders) {
    if (isAlbumEntry(entry)) out.albumIds.push(albumIdOf(entry));
    else out.folders.push(entry);
  }
  return out;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** "2 folders, 1 album"; "No sources" for an empty list. */
export function sourceSummary(folders: readonly string[]): string {
  const split = splitSources(folders);
  const parts: string[] = [];
  if (split.folders.length > 0) parts.push(plural(split.folders.length, 'folder'));
  if (split.albumIds.length > 0) parts.push(plural(split.albumIds.length, 'album'));
  return parts.length > 0 ? parts.join(', ') : 'No sources';
}

export function albumName(entry: string, albums: readonly Album[]): string {
  const id = albumIdOf(entry);
  return albums.find((a) => a.id === id)?.name ?? `Album #${id}`;
}

/** The last component of a path, split at either slash; the whole path when that is empty. */
export const shortName = (path: string) => path.split(/[/\\]/).pop() || path;

export const sourceLabel = (source: Source) => source.display_name || shortName(source.path);
