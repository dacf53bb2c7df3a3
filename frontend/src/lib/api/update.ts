// The update check and installation as the update dialog uses them. The back end's updater
// fetches the release record of the configured server (the page itself cannot reach another
// origin), offers only a newer version, and downloads, verifies and installs it.
import { getAppVersion, restartApp, updaterCheck, updaterDownloadAndInstall } from './platform';
import { ignoreError } from '../ignoreError';

/** What a check found. */
export interface UpdateInfo {
  available: boolean;
  currentVersion: string;
  version?: string;
  body?: string;
  date?: string;
  error?: string;
  /** No update server is configured, so nothing was checked. */
  unconfigured?: boolean;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : '';
}

/** Whether a newer version exists; a failure is reported in `error`, never thrown. */
export async function checkForUpdate(): Promise<UpdateInfo> {
  let currentVersion = '';
  try {
    currentVersion = await getAppVersion();
    const update = await updaterCheck();
    if (!update) return { available: false, currentVersion };
    if ('configured' in update) return { available: false, currentVersion, unconfigured: true };
    return {
      available: true,
      currentVersion,
      version: update.version,
      body: update.body || undefined,
      date: update.date || undefined,
    };
  } catch (e) {
    console.error('Update check failed:', e);
    return { available: false, currentVersion, error: messageOf(e) || 'Update check failed' };
  }
}

/**
 * Downloads and installs the newer version through the updater, then restarts into it.
 * `onProgress` receives whole percents while the length is known, and 100 at the end.
 */
export async function downloadAndInstallUpdate(onProgress: (percent: number) => void): Promise<void> {
  let update;
  try {
    update = await updaterCheck();
  } catch (e) {
    throw new Error(`Update check failed: ${messageOf(e)}`);
  }
  if (!update || 'configured' in update) {
    throw new Error(
      'No update available from native updater. The update may have been found through the server ' +
        "while the updater's endpoints are not configured correctly.",
    );
  }
  let total = 0;
  let downloaded = 0;
  await updaterDownloadAndInstall((event) => {
    if (event.event === 'Started') {
      total = event.data.contentLength ?? 0;
    } else if (event.event === 'Progress') {
      downloaded += event.data.chunkLength;
      if (total > 0) onProgress(Math.round((downloaded / total) * 100));
    } else if (event.event === 'Finished') {
      onProgress(100);
    }
  });
  await restartApp();
}

/** The address of the newer version's archive, or null (none offered, or any failure). */
export async function getInstallerUrl(): Promise<string | null> {
  try {
    const update = await updaterCheck();
    return update && 'url' in update ? (update.url ?? null) : null;
  } catch (e) {
    return ignoreError(e, 'No installer address', null);
  }
}
