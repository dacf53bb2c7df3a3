// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { duplicateGroup, duplicateMember as member } from '../../test/records';
import type { DuplicateGroup } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { get } from 'svelte/store';
import { libraryVersion } from '../../lib/stores';
import { DuplicateState } from './duplicateState.svelte';
import { notices } from '../../lib/notices.svelte';

const stats = { total_groups: 2, unresolved_groups: 2, total_duplicates: 3, potential_space_savings: 4096 };

/**
 * A back end holding duplicate groups: keepers can be set, groups resolved, and files deleted from
 * disk (those named in `undeletable` fail); thumbnails exist for even media ids only.
 */
function backEnd(start: DuplicateGroup[], undeletable: number[] = []) {
  let groups = structuredClone(start);
  const resolved = new Set<number>();
  const listed = () => groups.filter((g) => !resolved.has(g.id) && g.members.length > 1);
  transport.on('get_duplicate_stats', () => ({ ...stats, unresolved_groups: listed().length }));
  transport.on('get_duplicate_groups', () => structuredClone(listed()));
  transport.on('get_phash_pending_count', 5);
  transport.on('get_thumbnail_data', ({ mediaId }: Record<string, unknown>) => {
    if ((mediaId as number) % 2) throw 'Thumbnail not found';
    return `data:${mediaId}`;
  });
  transport.on('set_duplicate_keeper', ({ groupId, mediaId }: Record<string, unknown>) => {
    for (const m of groups.find((g) => g.id === groupId)!.members) m.is_keeper = m.media_id === mediaId;
    return null;
  });
  transport.on('resolve_duplicate_group', ({ groupId }: Record<string, unknown>) => {
    resolved.add(groupId as number);
    return null;
  });
  transport.on('delete_media_items', ({ mediaIds }: Record<string, unknown>) => ({
    count: (mediaIds as number[]).length,
    errors: [],
  }));
  transport.on('delete_from_disk', ({ mediaIds }: Record<string, unknown>) => {
    const ids = mediaIds as number[];
    const failedIds = ids.filter((id) => undeletable.includes(id));
    groups = groups.map((g) => ({ ...g, members: g.members.filter((m) => !ids.includes(m.media_id) || failedIds.includes(m.media_id)) }));
    return { deleted: ids.length - failedIds.length, failed: failedIds.map((id) => `/p/img${id}.jpg: Permission denied`) };
  });
}

const twoGroups = () => [
  duplicateGroup(10, [member(1, { is_keeper: true }), member(2), member(3)]),
  duplicateGroup(20, [member(4, { is_keeper: true }), member(6)], { match_type: 'similar', similarity_score: 0.9 }),
];

const flush = () => new Promise((r) => setTimeout(r, 0));
let state: DuplicateState;
let errors: ReturnType<typeof vi.spyOn>;
let confirmAnswers: boolean[];
let confirms: string[];
let alerts: string[];

beforeEach(() => {
  transport.reset();
  state = new DuplicateState();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  confirmAnswers = [];
  confirms = [];
  alerts = [];
  vi.spyOn(notices, 'ask').mockImplementation(async (text: string) => {
    confirms.push(text);
    return confirmAnswers.shift() ?? true;
  });
  vi.spyOn(notices, 'notify').mockImplementation((text: string) => void alerts.push(text));
});

afterEach(() => {
  state.dispose();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('loading', () => {
  it('reads stats, groups, the first group’s thumbnails one after the other, then the pending count', async () => {
    backEnd(twoGroups());
    await state.load();
    expect(transport.calls.map((c) => c.command)).toEqual([
      'get_duplicate_stats',
      'get_duplicate_groups',
      'get_thumbnail_data',
      'get_thumbnail_data',
      'get_thumbnail_data',
      'get_phash_pending_count',
    ]);
    expect([...state.thumbnails]).toEqual([[2, 'data:2']]);
    expect(state.pending).toBe(5);

    // Selecting another group asks only for the thumbnails not yet held.
    await state.selectGroup(1);
    await state.selectGroup(0);
    expect(transport.callsOf('get_thumbnail_data').map((a) => a.mediaId)).toEqual([1, 2, 3, 4, 6, 1, 3]);
  });

  it('logs failures with their context and keeps what it had', async () => {
    transport.on('get_duplicate_stats', () => {
      throw 'Database error: locked';
    });
    transport.on('get_phash_pending_count', () => {
      throw 'Database error: busy';
    });
    await state.load();
    expect(errors.mock.calls).toEqual([
      ['Failed to load duplicate data:', 'Database error: locked'],
      ['Failed to get pending counts:', 'Database error: busy'],
    ]);
    expect([state.stats, state.groups, state.pending]).toEqual([null, [], 0]);
    expect(state.hasUnresolved).toBe(false);
  });

  it('showing again empties the disk selection and reloads', async () => {
    backEnd(twoGroups());
    await state.load();
    state.toggleDiskSelection(2);
    await state.show();
    expect(state.diskSelection.size).toBe(0);
    expect(transport.callsOf('get_duplicate_stats')).toHaveLength(2);
  });
});

describe('hashing and scanning', () => {
  it('hashes every pending photo, shows progress, and ends on hash-complete', async () => {
    backEnd([]);
    transport.on('compute_phashes', null);
    await state.subscribe();
    await state.load();
    await state.computeHashes();
    expect(transport.callsOf('compute_phashes')).toEqual([{}]);
    expect(state.hashing).toBe(true);
    transport.emit('hash-progress', { total: 5, completed: 2, failed: 0, current_file: 'a.jpg' });
    expect(state.hashProgress?.completed).toBe(2);
    transport.on('get_phash_pending_count', 0);
    transport.emit('hash-complete', { total: 5, computed: 5, failed: 0, errors: [] });
    await flush();
    expect([state.hashing, state.hashProgress, state.pending]).toEqual([false, null, 0]);
  });

  it.each([
    ['computeHashes', 'compute_phashes', 'Hash generation already in progress', 'Failed to compute hashes:', 'hashing'],
    ['findDuplicates', 'find_duplicates', 'Duplicate scan already in progress', 'Failed to find duplicates:', 'scanning'],
  ] as const)('a refused %s is logged and clears its flag', async (action, command, refusal, logged, flag) => {
    backEnd([]);
    transport.on(command, () => {
      throw refusal;
    });
    await state.load();
    await state[action]();
    expect(errors).toHaveBeenCalledWith(logged, refusal);
    expect(state[flag]).toBe(false);
  });

  it('scans with the chosen threshold and reloads the groups when the scan completes', async () => {
    backEnd(twoGroups());
    transport.on('find_duplicates', null);
    await state.subscribe();
    state.threshold = 5;
    await state.findDuplicates();
    expect(transport.callsOf('find_duplicates')).toEqual([{ threshold: 5 }]);
    transport.emit('duplicate-scan-progress', { total_comparisons: 10, completed: 4, duplicates_found: 1 });
    expect(state.scanProgress?.completed).toBe(4);
    transport.emit('duplicate-scan-complete', { groups_found: 2, duplicates_found: 3, potential_space_savings: 0 });
    await flush();
    expect([state.scanning, state.scanProgress, state.groups.length]).toEqual([false, null, 2]);
  });

  it('says so when the scan could not store what it found', async () => {
    backEnd([]);
    await state.subscribe();
    transport.emit('duplicate-scan-complete', {
      groups_found: 0, duplicates_found: 0, potential_space_savings: 0, errors: ['database or disk is full'],
    });
    await flush();
    expect(alerts).toEqual(['The duplicate scan could not keep all it found: database or disk is full']);
    transport.emit('duplicate-scan-complete', { groups_found: 0, duplicates_found: 0, potential_space_savings: 0, errors: [] });
    await flush();
    expect(alerts).toHaveLength(1);
  });

  it('after dispose the events reach it no more', async () => {
    backEnd([]);
    await state.subscribe();
    state.dispose();
    transport.emit('hash-progress', { total: 5, completed: 2, failed: 0, current_file: '' });
    expect(state.hashProgress).toBeNull();
  });

  it('"Clear Results" asks first and clears only on yes', async () => {
    backEnd(twoGroups());
    transport.on('clear_duplicate_groups', null);
    await state.load();
    confirmAnswers = [false];
    await state.clearResults();
    expect(transport.callsOf('clear_duplicate_groups')).toHaveLength(0);
    await state.clearResults();
    expect(confirms).toEqual([
      'Clear all duplicate results? You can re-scan with different settings.',
      'Clear all duplicate results? You can re-scan with different settings.',
    ]);
    expect(transport.callsOf('clear_duplicate_groups')).toHaveLength(1);
  });
});

describe('the selected group', () => {
  it('a new keeper reloads only the groups and keeps the group shown', async () => {
    backEnd(twoGroups());
    await state.load();
    await state.selectGroup(1);
    transport.calls = [];
    await state.setKeeper(state.groups[1], state.groups[1].members[1]);
    expect(transport.calls.map((c) => c.command)).toEqual(['set_duplicate_keeper', 'get_duplicate_groups']);
    expect(transport.callsOf('set_duplicate_keeper')).toEqual([{ groupId: 20, mediaId: 6 }]);
    expect(state.selectedGroup).toBe(1);
    expect(state.groups[1].members.filter((m) => m.is_keeper).map((m) => m.media_id)).toEqual([6]);
  });

  it('"Move to Trash (Keep Selected)" trashes the non-keepers, resolves the group and selects the first', async () => {
    backEnd(twoGroups());
    await state.load();
    await state.selectGroup(1);
    const version = get(libraryVersion);
    await state.resolveGroup(state.groups[1]);
    expect(get(libraryVersion)).toBe(version + 1);
    expect(transport.callsOf('delete_media_items')).toEqual([{ mediaIds: [6] }]);
    expect(transport.callsOf('resolve_duplicate_group')).toEqual([{ groupId: 20 }]);
    expect([state.selectedGroup, state.groups.map((g) => g.id)]).toEqual([0, [10]]);
  });

  it('a group whose keeper went to the trash cannot be resolved to the trash', async () => {
    backEnd([duplicateGroup(10, [member(2), member(3)])]);
    await state.load();
    await state.resolveGroup(state.groups[0]);
    expect(transport.callsOf('delete_media_items')).toEqual([]);
    expect(transport.callsOf('resolve_duplicate_group')).toEqual([]);
  });

  it('deleting one member asks with its name and drops it from the disk selection', async () => {
    backEnd(twoGroups());
    await state.load();
    state.toggleDiskSelection(2);
    state.toggleDiskSelection(3);
    await state.deleteMemberFromDisk(state.groups[0].members[1]);
    expect(confirms).toEqual(['Permanently delete "img2.jpg" from disk? This cannot be undone.']);
    expect(transport.callsOf('delete_from_disk')).toEqual([{ mediaIds: [2] }]);
    expect([...state.diskSelection]).toEqual([3]);
    expect(transport.callsOf('resolve_duplicate_group')).toEqual([]);
  });

  it('the ticked members go together; a group left with its keeper alone is resolved', async () => {
    backEnd(twoGroups());
    await state.load();
    state.toggleDiskSelection(2);
    state.toggleDiskSelection(3);
    await state.deleteTickedFromDisk();
    expect(confirms).toEqual(['Permanently delete 2 files from disk? This cannot be undone.']);
    expect(transport.callsOf('delete_from_disk')).toEqual([{ mediaIds: [2, 3] }]);
    expect(transport.callsOf('resolve_duplicate_group')).toEqual([{ groupId: 10 }]);
    expect(state.diskSelection.size).toBe(0);
  });
});

describe('step 3', () => {
  it('"Move to Trash" asks, then trashes the non-keepers the cards show and resolves their groups', async () => {
    backEnd(twoGroups());
    await state.load();
    confirmAnswers = [false];
    const version = get(libraryVersion);
    await state.moveAllToTrash();
    expect(get(libraryVersion)).toBe(version);
    await state.moveAllToTrash();
    expect(transport.callsOf('auto_resolve_duplicates')).toEqual([]);
    expect(transport.callsOf('delete_media_items')).toEqual([{ mediaIds: [2, 3, 6] }]);
    expect(transport.callsOf('resolve_duplicate_group')).toEqual([{ groupId: 10 }, { groupId: 20 }]);
    expect(get(libraryVersion)).toBe(version + 1);
    expect(state.autoResolving).toBe(false);
  });

  it('"Delete from Disk" deletes every non-keeper after one question', async () => {
    backEnd(twoGroups());
    await state.load();
    const version = get(libraryVersion);
    await state.deleteAllFromDisk();
    expect(get(libraryVersion)).toBe(version + 1);
    expect(confirms).toEqual(['Permanently delete 3 duplicate files from disk? This cannot be undone.']);
    expect(transport.callsOf('delete_from_disk')).toEqual([{ mediaIds: [2, 3, 6] }]);
    expect(transport.callsOf('resolve_duplicate_group')).toEqual([{ groupId: 10 }, { groupId: 20 }]);
    expect(state.deleting).toBe(false);
  });

  it('with nothing but keepers it says so', async () => {
    backEnd([duplicateGroup(10, [member(1, { is_keeper: true }), member(2, { is_keeper: true })])]);
    await state.load();
    await state.deleteAllFromDisk();
    expect(alerts).toEqual(['No non-keeper duplicates to delete.']);
    expect(transport.callsOf('delete_from_disk')).toEqual([]);
  });

  it('groups without a keeper get one first, by EXIF, favourite and size, or nothing is deleted', async () => {
    const keeperless = [
      duplicateGroup(10, [member(1), member(2, { has_exif: true })]),
      duplicateGroup(20, [member(4, { file_size: 10 }), member(6, { file_size: 20 })]),
    ];
    backEnd(keeperless);
    await state.load();
    confirmAnswers = [false];
    await state.deleteAllFromDisk();
    expect(confirms).toEqual(['2 groups have no keeper selected. Auto-select keepers first?']);
    expect(transport.callsOf('set_duplicate_keeper')).toEqual([]);
    expect(transport.callsOf('delete_from_disk')).toEqual([]);

    confirms = [];
    await state.deleteAllFromDisk();
    expect(transport.callsOf('set_duplicate_keeper')).toEqual([
      { groupId: 10, mediaId: 2 },
      { groupId: 20, mediaId: 6 },
    ]);
    expect(confirms[1]).toBe('Permanently delete 2 duplicate files from disk? This cannot be undone.');
    expect(transport.callsOf('delete_from_disk')).toEqual([{ mediaIds: [1, 4] }]);
  });

  it('one group without a keeper is asked about in the singular', async () => {
    backEnd([duplicateGroup(10, [member(1), member(2)])]);
    await state.load();
    confirmAnswers = [false];
    await state.deleteAllFromDisk();
    expect(confirms).toEqual(['1 group has no keeper selected. Auto-select keepers first?']);
  });

  it('a file that could not be deleted keeps its group open and is logged', async () => {
    backEnd(twoGroups(), [3]);
    await state.load();
    await state.deleteAllFromDisk();
    expect(transport.callsOf('resolve_duplicate_group')).toEqual([{ groupId: 20 }]);
    expect(errors).toHaveBeenCalledWith('Failed to delete all from disk:', '/p/img3.jpg: Permission denied');
    expect(state.groups.map((g) => g.members.map((m) => m.media_id))).toEqual([[1, 3]]);
  });
});
