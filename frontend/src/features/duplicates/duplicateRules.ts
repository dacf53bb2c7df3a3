// The texts and rules of the duplicate dialog that do not depend on its state: sizes, the
// threshold's label, which members a removal takes, and which member is the best one to keep.
import type { DuplicateGroup, DuplicateMember, Source } from '../../lib/api';
import { getSourceDisplayName } from '../../lib/stores';

/** Bytes in units of 1024: "512 B", "1.5 KB", "2.0 MB". */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function thresholdLabel(threshold: number): string {
  const strictness =
    threshold === 0 ? '(exact only)' : threshold <= 2 ? '(strict)' : threshold <= 5 ? '(moderate)' : '(loose)';
  return `Threshold: ${threshold} ${strictness}`;
}

/** "87% similar", or null for a score of zero (or none). */
export function similarityText(score: number | null): string | null {
  return score ? `${Math.round(score * 100)}% similar` : null;
}

/**
 * Where a copy lives, for its card: its folder under the folder of the library that holds it
 * ("Pictures/2024/Trip"), named by that folder's display name; the full folder when none holds it.
 */
export function folderText(filePath: string, sources: readonly Pick<Source, 'path' | 'display_name'>[]): string {
  const path = filePath.replace(/\\/g, '/');
  const folder = path.slice(0, Math.max(0, path.lastIndexOf('/')));
  const within = (root: string) => folder === root || folder.startsWith(`${root}/`);
  const source = sources
    .map((s) => ({ s, root: s.path.replace(/\\/g, '/').replace(/\/+$/, '') }))
    .filter(({ root }) => within(root))
    .sort((a, b) => b.root.length - a.root.length)[0];
  if (!source) return folder || '/';
  const rest = folder.slice(source.root.length);
  return `${getSourceDisplayName(source.s)}${rest}`;
}

export const nonKeepers = (group: DuplicateGroup): DuplicateMember[] => group.members.filter((m) => !m.is_keeper);

export const hasKeeper = (group: DuplicateGroup): boolean => group.members.some((m) => m.is_keeper);

/** The media ids of every member that is not its group's keeper. */
export function nonKeeperIds(groups: DuplicateGroup[]): number[] {
  return groups.flatMap((group) => nonKeepers(group).map((m) => m.media_id));
}

/**
 * The member to keep, by the rule the back end's automatic resolution follows: one with EXIF data
 * first, then a favourite, then the largest file; among equals, as there, the one listed last.
 */
export function bestKeeper(group: DuplicateGroup): DuplicateMember | undefined {
  const compare = (a: DuplicateMember, b: DuplicateMember) =>
    Number(a.has_exif) - Number(b.has_exif) || Number(a.is_favorite) - Number(b.is_favorite) || a.file_size - b.file_size;
  return group.members.reduce<DuplicateMember | undefined>(
    (best, member) => (!best || compare(member, best) >= 0 ? member : best),
    undefined,
  );
}

/** The groups in which nothing but keepers is left once the `removed` media are gone. */
export function groupsLeftWithKeepers(groups: DuplicateGroup[], removed: Set<number>): DuplicateGroup[] {
  return groups.filter((group) => group.members.every((m) => m.is_keeper || removed.has(m.media_id)));
}

/**
 * The ids whose files a deletion from disk removed: those asked for, less the members whose path
 * heads one of the failure texts ("{path}: {reason}").
 */
export function removedIds(ids: number[], groups: DuplicateGroup[], failed: string[]): Set<number> {
  const removed = new Set(ids);
  for (const member of groups.flatMap((group) => group.members)) {
    if (failed.some((text) => text.startsWith(`${member.file_path}: `))) removed.delete(member.media_id);
  }
  return removed;
}
