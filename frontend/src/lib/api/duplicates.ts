// Perceptual hashes and the duplicate groups found with them.
import { call } from './call';
import type { BulkResult, DuplicateGroup, DuplicateStats } from './types';

/** Without a batch size every photo still waiting for its hash is hashed. */
export const computePhashes = (batchSize?: number) => call<null>('compute_phashes', { batchSize });

export const getPhashPendingCount = () => call<number>('get_phash_pending_count');

export const findDuplicates = (threshold: number) => call<null>('find_duplicates', { threshold });

export const getDuplicateStats = () => call<DuplicateStats>('get_duplicate_stats');

export const getDuplicateGroups = () => call<DuplicateGroup[]>('get_duplicate_groups');

export const setDuplicateKeeper = (groupId: number, mediaId: number) =>
  call<null>('set_duplicate_keeper', { groupId, mediaId });

export const resolveDuplicateGroup = (groupId: number) => call<null>('resolve_duplicate_group', { groupId });

export const autoResolveDuplicates = (removeNonKeepers: boolean) =>
  call<BulkResult>('auto_resolve_duplicates', { removeNonKeepers });

export const clearDuplicateGroups = () => call<null>('clear_duplicate_groups');
