// What the duplicate dialog does beside drawing: hashing, scanning for groups with a threshold,
// reviewing the groups and their keepers, and removing the copies that are not kept, to the
// trash or from disk. Failures go to the console; the dialog itself shows none. Whatever leaves
// the library here asks the library views to reload, so that the grid behind the dialog does not
// go on showing it.
import {
  clearDuplicateGroups,
  computePhashes,
  deleteFromDisk,
  deleteMediaItems,
  errorMessage,
  findDuplicates,
  getDuplicateGroups,
  getDuplicateStats,
  getPhashPendingCount,
  getThumbnailData,
  listen,
  resolveDuplicateGroup,
  setDuplicateKeeper,
  type DuplicateGroup,
  type DuplicateMember,
  type DuplicateScanProgress,
  type DuplicateStats,
  type ThumbnailProgress,
  type UnlistenFn,
} from '../../lib/api';
import { signalLibraryUpdate } from '../../lib/stores';
import { ignoreError } from '../../lib/ignoreError';
import { bestKeeper, groupsLeftWithKeepers, hasKeeper, nonKeeperIds, nonKeepers, removedIds } from './duplicateRules';
import { notices } from '../../lib/notices.svelte';

const plural = (n: number) => (n > 1 ? 's' : '');
const askDelete = (text: string) => notices.ask(text, { title: 'Delete from Disk?', confirmLabel: 'Delete', danger: true });

export class DuplicateState {
  stats = $state<DuplicateStats | null>(null);
  groups = $state.raw<DuplicateGroup[]>([]);
  selectedGroup = $state(0);
  // Replaced, never changed in place, so that what reads them is drawn again.
  thumbnails = $state.raw(new Map<number, string>());
  diskSelection = $state.raw(new Set<number>());

  hashing = $state(false);
  hashProgress = $state<ThumbnailProgress | null>(null);
  pending = $state(0);
  scanning = $state(false);
  scanProgress = $state<DuplicateScanProgress | null>(null);
  threshold = $state(2);

  autoResolving = $state(false);
  clearing = $state(false);
  deleting = $state(false);
  resolving = $state(false);

  private stops: UnlistenFn[] = [];
  private disposed = false;

  /** Follows the hash and scan events until `dispose`. */
  async subscribe(): Promise<void> {
    const stops = await Promise.all([
      listen('hash-progress', (e) => (this.hashProgress = e.payload)),
      listen('hash-complete', () => {
        this.hashing = false;
        this.hashProgress = null;
        void this.loadPending();
      }),
      listen('duplicate-scan-progress', (e) => (this.scanProgress = e.payload)),
      listen('duplicate-scan-complete', (e) => {
        this.scanning = false;
        this.scanProgress = null;
        // Groups the catalogue could not store (a full disk, say) are a failure, not "no duplicates".
        const errors = e.payload?.errors;
        if (Array.isArray(errors) && errors.length > 0) {
          notices.notify(`The duplicate scan could not keep all it found: ${String(errors[0])}`, 'error');
        }
        void this.loadResults();
      }),
    ]);
    if (this.disposed) stops.forEach((stop) => stop());
    else this.stops = stops;
  }

  dispose(): void {
    this.disposed = true;
    this.stops.forEach((stop) => stop());
    this.stops = [];
  }

  get hasUnresolved(): boolean {
    return (this.stats?.unresolved_groups ?? 0) > 0;
  }

  get currentGroup(): DuplicateGroup | undefined {
    return this.groups[this.selectedGroup];
  }

  /** Everything the dialog shows; on creation and each time it is shown (with a fresh disk selection). */
  async load(): Promise<void> {
    await this.loadResults();
    await this.loadPending();
  }

  async show(): Promise<void> {
    this.diskSelection = new Set();
    await this.load();
  }

  /** The statistics and the groups, the first group selected. */
  async loadResults(): Promise<void> {
    try {
      this.stats = await getDuplicateStats();
      this.groups = await getDuplicateGroups();
      if (this.groups.length > 0) {
        this.selectedGroup = 0;
        await this.loadThumbnails(this.groups[0]);
      }
    } catch (e) {
      console.error('Failed to load duplicate data:', errorMessage(e));
    }
  }

  private async loadPending(): Promise<void> {
    try {
      this.pending = await getPhashPendingCount();
    } catch (e) {
      console.error('Failed to get pending counts:', errorMessage(e));
    }
  }

  /** The thumbnails of a group's members that have none yet, one after the other. */
  private async loadThumbnails(group: DuplicateGroup): Promise<void> {
    for (const member of group.members) {
      if (this.thumbnails.has(member.media_id)) continue;
      try {
        const url = await getThumbnailData(member.media_id);
        this.thumbnails = new Map(this.thumbnails).set(member.media_id, url);
      } catch (e) {
        ignoreError(e, 'No thumbnail of a duplicate: its card shows "No Preview"');
      }
    }
  }

  selectGroup(index: number): Promise<void> {
    this.selectedGroup = index;
    return this.loadThumbnails(this.groups[index]);
  }

  toggleDiskSelection(mediaId: number): void {
    const next = new Set(this.diskSelection);
    if (!next.delete(mediaId)) next.add(mediaId);
    this.diskSelection = next;
  }

  // ---- Step 1 and 2: hashing and scanning ------------------------------------------------

  async computeHashes(): Promise<void> {
    if (this.hashing || this.pending === 0) return;
    this.hashing = true;
    try {
      await computePhashes();
    } catch (e) {
      console.error('Failed to compute hashes:', errorMessage(e));
      this.hashing = false;
    }
  }

  async findDuplicates(): Promise<void> {
    if (this.scanning) return;
    this.scanning = true;
    try {
      await findDuplicates(this.threshold);
    } catch (e) {
      console.error('Failed to find duplicates:', errorMessage(e));
      this.scanning = false;
    }
  }

  async clearResults(): Promise<void> {
    if (this.clearing || !this.hasUnresolved) return;
    if (!(await notices.ask('Clear all duplicate results? You can re-scan with different settings.', { title: 'Clear Results?', confirmLabel: 'Clear Results' })))
      return;
    this.clearing = true;
    try {
      await clearDuplicateGroups();
      await this.loadResults();
    } catch (e) {
      console.error('Failed to clear results:', errorMessage(e));
    } finally {
      this.clearing = false;
    }
  }

  // ---- Step 3: removing every non-keeper --------------------------------------------------

  get removalBlocked(): boolean {
    return this.autoResolving || this.deleting || !this.hasUnresolved;
  }

  /**
   * Moves every non-keeper to the trash and resolves the groups: the keepers are those the cards
   * show (a group without one gets the best copy first), never a choice of the back end's own.
   */
  async moveAllToTrash(): Promise<void> {
    if (this.removalBlocked) return;
    if (!(await notices.ask('This will keep the copy marked KEEP in each group and move the rest to trash. Continue?', { title: 'Move to Trash?', confirmLabel: 'Move to Trash' })))
      return;
    this.autoResolving = true;
    try {
      const keeperless = this.groups.filter((group) => !hasKeeper(group));
      if (keeperless.length > 0) {
        await this.chooseKeepers(keeperless);
        this.groups = await getDuplicateGroups();
      }
      const groups = this.groups.filter(hasKeeper);
      const ids = nonKeeperIds(groups);
      if (ids.length > 0) await deleteMediaItems(ids);
      for (const group of groups) await resolveDuplicateGroup(group.id);
      signalLibraryUpdate();
      notices.notify(`Moved ${ids.length} duplicate${plural(ids.length)} to the trash.`);
      await this.loadResults();
    } catch (e) {
      console.error('Failed to move duplicates to trash:', errorMessage(e));
    } finally {
      this.autoResolving = false;
    }
  }

  /**
   * Deletes the files of every non-keeper from disk. Groups without a keeper would lose every
   * copy, so they get one first (or nothing happens).
   */
  async deleteAllFromDisk(): Promise<void> {
    if (this.removalBlocked) return;
    try {
      let ids = nonKeeperIds(this.groups);
      if (ids.length === 0) {
        notices.notify('No non-keeper duplicates to delete.');
        return;
      }
      const keeperless = this.groups.filter((group) => !hasKeeper(group));
      if (keeperless.length > 0) {
        const n = keeperless.length;
        const question = `${n} group${n === 1 ? ' has' : 's have'} no keeper selected. Auto-select keepers first?`;
        if (!(await notices.ask(question, { title: 'Choose Keepers?', confirmLabel: 'Choose Keepers' }))) return;
        await this.chooseKeepers(keeperless);
        this.groups = await getDuplicateGroups();
        ids = nonKeeperIds(this.groups.filter(hasKeeper));
      }
      if (ids.length === 0) return;
      const n = ids.length;
      if (!(await askDelete(`Permanently delete ${n} duplicate file${plural(n)} from disk? This cannot be undone.`))) return;
      await this.deleteFromDisk(ids, 'Failed to delete all from disk:');
    } catch (e) {
      console.error('Failed to delete all from disk:', errorMessage(e));
    }
  }

  private async chooseKeepers(groups: DuplicateGroup[]): Promise<void> {
    for (const group of groups) {
      const keeper = bestKeeper(group);
      if (keeper) await setDuplicateKeeper(group.id, keeper.media_id);
    }
  }

  // ---- The selected group ----------------------------------------------------------------

  async setKeeper(group: DuplicateGroup, member: DuplicateMember): Promise<void> {
    try {
      await setDuplicateKeeper(group.id, member.media_id);
      this.groups = await getDuplicateGroups();
      // The same group stays shown; only when the list got shorter does the choice move back.
      this.selectedGroup = Math.min(this.selectedGroup, Math.max(0, this.groups.length - 1));
    } catch (e) {
      console.error('Failed to set keeper:', errorMessage(e));
    }
  }

  /** "Move to Trash (Keep Selected)": the group's non-keepers go to the trash and the group is resolved. */
  async resolveGroup(group: DuplicateGroup): Promise<void> {
    if (this.resolving || !hasKeeper(group)) return;
    this.resolving = true;
    try {
      const ids = nonKeepers(group).map((m) => m.media_id);
      if (ids.length > 0) {
        await deleteMediaItems(ids);
        signalLibraryUpdate();
      }
      await resolveDuplicateGroup(group.id);
      await this.loadResults();
    } catch (e) {
      console.error('Failed to resolve group:', errorMessage(e));
    } finally {
      this.resolving = false;
    }
  }

  async deleteMemberFromDisk(member: DuplicateMember): Promise<void> {
    if (this.deleting) return;
    if (!(await askDelete(`Permanently delete "${member.file_name}" from disk? This cannot be undone.`))) return;
    const next = new Set(this.diskSelection);
    next.delete(member.media_id);
    this.diskSelection = next;
    await this.deleteFromDisk([member.media_id], 'Failed to delete from disk:');
  }

  async deleteTickedFromDisk(): Promise<void> {
    if (this.deleting || this.diskSelection.size === 0) return;
    const n = this.diskSelection.size;
    if (!(await askDelete(`Permanently delete ${n} file${plural(n)} from disk? This cannot be undone.`))) return;
    const ids = [...this.diskSelection];
    this.diskSelection = new Set();
    await this.deleteFromDisk(ids, 'Failed to bulk delete from disk:');
  }

  /**
   * Deletes the files, then resolves the listed groups in which only keepers are left. A file
   * that could not be deleted keeps its group open, so that the copy is not lost from view.
   */
  private async deleteFromDisk(ids: number[], failure: string): Promise<void> {
    this.deleting = true;
    try {
      const groups = this.groups;
      const result = await deleteFromDisk(ids);
      signalLibraryUpdate();
      if (result.failed.length > 0) console.error(failure, result.failed.join('; '));
      for (const group of groupsLeftWithKeepers(groups, removedIds(ids, groups, result.failed))) {
        await resolveDuplicateGroup(group.id);
      }
      await this.loadResults();
    } catch (e) {
      console.error(failure, errorMessage(e));
    } finally {
      this.deleting = false;
    }
  }
}
