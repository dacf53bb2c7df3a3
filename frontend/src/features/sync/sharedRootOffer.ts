// A shared root that another PC of the library registered with the server. It is taken only with
// the user's consent; `set_shared_root` takes only a folder that is already on this PC (the cloud
// client has to have brought it here; nothing makes it) and its refusal is shown.
import { errorMessage, setSharedRoot } from '../../lib/api';
import { notices } from '../../lib/notices.svelte';

/** The question the layout asks before it takes a shared root that the server offers. */
export function remoteRootQuestion(path: string): string {
  return [
    'Another PC set the shared photo folder to:',
    path,
    'Use this folder as the shared photo folder on this PC? It must already be on this PC (kept in step by a file-sync client).',
  ].join('\n\n');
}

/**
 * Offers `path` to the user; true when it was confirmed and taken. A declined offer changes
 * nothing; a refusal (the folder is not here) or a failure to store it is shown in a message box.
 */
export async function offerRemoteSharedRoot(path: string): Promise<boolean> {
  if (!(await notices.ask(remoteRootQuestion(path), { title: 'Use the Shared Folder?', confirmLabel: 'Use This Folder' }))) {
    return false;
  }
  try {
    await setSharedRoot(path);
    return true;
  } catch (e) {
    notices.notify(`Could not use the shared folder: ${errorMessage(e)}`, 'error');
    return false;
  }
}
