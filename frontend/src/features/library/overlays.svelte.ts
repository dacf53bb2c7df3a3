// Which of the library page's own overlays are open: the confirmations, the album menu, the
// keyboard help and the dialogs of the selection.
import { get } from 'svelte/store';
import { showDuplicateManager, showSlideshowSettings } from '../../lib/stores';

export class Overlays {
  hideConfirmOpen = $state(false);
  deleteConfirmOpen = $state(false);
  albumMenuOpen = $state(false);
  shortcutHelpOpen = $state(false);
  exportOpen = $state(false);
  bulkTagOpen = $state(false);

  /** Escape closes the first open one, the shared dialogs included; returns whether one was closed. */
  closeTopmost(): boolean {
    if (this.shortcutHelpOpen) this.shortcutHelpOpen = false;
    else if (get(showDuplicateManager)) showDuplicateManager.set(false);
    else if (this.exportOpen) this.exportOpen = false;
    else if (get(showSlideshowSettings)) showSlideshowSettings.set(false);
    else if (this.bulkTagOpen) this.bulkTagOpen = false;
    else if (this.hideConfirmOpen) this.hideConfirmOpen = false;
    else if (this.deleteConfirmOpen) this.deleteConfirmOpen = false;
    else if (this.albumMenuOpen) this.albumMenuOpen = false;
    else return false;
    return true;
  }

  /** Whether one of them holds the letter keys (the help does not). */
  holdLetters(): boolean {
    return this.hideConfirmOpen || this.deleteConfirmOpen || this.albumMenuOpen || this.exportOpen || this.bulkTagOpen;
  }
}
