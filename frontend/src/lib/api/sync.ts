// Sync with the server and the shared folder.
import { call } from './call';
import type { SyncStats, SyncStatus } from './types';

export const startSync = () => call<null>('start_sync');

export const stopSync = () => call<null>('stop_sync');

export const resetSyncState = () => call<null>('reset_sync_state');

export const getSyncStatus = () => call<SyncStatus>('get_sync_status');

export const setSharedRoot = (path: string) => call<null>('set_shared_root', { path });

export const getSharedRoot = () => call<string | null>('get_shared_root');

export const getRemoteSharedRoot = () => call<string | null>('get_remote_shared_root');

export const getSyncStats = () => call<SyncStats>('get_sync_stats');

export const pinSharedFolder = () => call<null>('pin_shared_folder');

export const forceRepull = () => call<null>('force_repull');

/** The configured sync server's address, or null. */
export const getSyncServerUrl = () => call<string | null>('get_sync_server_url');
