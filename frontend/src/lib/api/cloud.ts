// Files that live in cloud storage: their state and fetching them.
import { call } from './call';
import type { CloudStatus } from './types';

export const getCloudStatus = (filePath: string) => call<CloudStatus>('get_cloud_status', { filePath });

export const downloadCloudFile = (filePath: string) => call<boolean>('download_cloud_file', { filePath });
