// The desktop framework's calls that the user interface makes beside the commands: pickers,
// opening with the system, restart, the application's version, the self-updater, and the
// address under which the page loads a local file. They go through the shell's reserved
// operations and are allowed by the window's permission table.
import { appVersion, assetUrl, invoke, listen, openDialog, restartApp, shellOpen } from '../framework';
import type { OpenDialogOptions } from '../framework';

export type { OpenDialogOptions };
export { assetUrl, openDialog, restartApp, shellOpen };

/** The running application's version text. */
export const getAppVersion = appVersion;

/** Picks one folder; resolves with its path, or null when the user cancels. */
export async function pickFolder(title: string): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false, title });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen;
}

/** What the updater's check reports of a newer version, or null when there is none. */
export interface UpdaterUpdate {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  /** The address of the application's archive. */
  url?: string | null;
}

/** The download events of the updater: its start with the length, each chunk, its end. */
export type UpdaterDownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

/** No update server is configured: nothing was checked. */
export interface UpdaterUnconfigured {
  configured: false;
}

export const updaterCheck = () => invoke<UpdaterUpdate | UpdaterUnconfigured | null>('updater:check');

export const updaterInstall = () => invoke<null>('updater:install');

// The download operations report on an event channel whose name the page chooses for this
// one call; the subscription is open before the operation starts and is dropped after it.
let channelCounter = 0;
async function withDownloadChannel(
  operation: string,
  onEvent: (event: UpdaterDownloadEvent) => void,
): Promise<null> {
  const channel = `updater-download-${Date.now().toString(36)}-${++channelCounter}`;
  const stop = await listen<UpdaterDownloadEvent>(channel, (e) => onEvent(e.payload));
  try {
    return await invoke<null>(operation, { channel });
  } finally {
    stop();
  }
}

export const updaterDownload = (onEvent: (event: UpdaterDownloadEvent) => void) =>
  withDownloadChannel('updater:download', onEvent);

export const updaterDownloadAndInstall = (onEvent: (event: UpdaterDownloadEvent) => void) =>
  withDownloadChannel('updater:download_and_install', onEvent);
