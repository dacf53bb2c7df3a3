// The update dialog's state: the quiet check for the banner 3 seconds after start, the check of
// the opened dialog, the installation with its percent, and the manual download.
import { checkForUpdate, downloadAndInstallUpdate, getAppVersion, getInstallerUrl, shellOpen } from '../../lib/api';
import type { UpdateInfo } from '../../lib/api';
import { ignoreError } from '../../lib/ignoreError';

/** Where the releases are listed, opened when no archive address is known. */
export const RELEASE_PAGE = 'https://updates.velvio.invalid/releases';
export const BANNER_CHECK_DELAY_MS = 3000;

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : '';
}

export class UpdateState {
  info: UpdateInfo | null = $state(null);
  checking = $state(false);
  installing = $state(false);
  percent = $state(0);
  error = $state('');
  bannerShown = $state(false);
  currentVersion = $state('0.1.0');

  private timer: ReturnType<typeof setTimeout> | null = null;

  /** The version, then the banner's check 3 seconds after it arrived (or failed). */
  async mount(): Promise<void> {
    try {
      this.currentVersion = await getAppVersion();
    } catch (e) {
      console.error('Failed to read the application version:', e);
    }
    this.timer = setTimeout(() => void this.check(true), BANNER_CHECK_DELAY_MS);
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
  }

  /** One check; `forBanner` raises the banner when an update exists. */
  async check(forBanner: boolean): Promise<void> {
    this.checking = true;
    this.error = '';
    try {
      const info = await checkForUpdate();
      this.info = info;
      if (info.error) this.error = info.error;
      if (info.available && forBanner) this.bannerShown = true;
    } catch (e) {
      this.error = messageOf(e) || 'Failed to check for updates';
    }
    this.checking = false;
  }

  async install(): Promise<void> {
    this.installing = true;
    this.percent = 0;
    this.error = '';
    try {
      await downloadAndInstallUpdate((percent) => (this.percent = percent));
    } catch (e) {
      this.error = messageOf(e) || 'Failed to install update';
      this.installing = false;
    }
  }

  async downloadManually(): Promise<void> {
    try {
      const url = await getInstallerUrl();
      await shellOpen(url ?? RELEASE_PAGE);
    } catch (e) {
      ignoreError(e, 'The installer could not be opened: the release page opens instead');
      try {
        await shellOpen(RELEASE_PAGE);
      } catch (e) {
        console.error('Failed to open the release page:', e);
      }
    }
  }

  get shownVersion(): string {
    return this.info?.currentVersion || this.currentVersion;
  }
}

/** The banner's notes: their first 100 characters, with "..." when there were more. */
export function bannerNotes(notes: string): string {
  return notes.length > 100 ? `${notes.slice(0, 100)}...` : notes;
}
