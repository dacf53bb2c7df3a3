// The shortcut modifier: Command on a Mac, Ctrl elsewhere.

export function isMac(platform: string = navigator.platform): boolean {
  return platform.toUpperCase().includes('MAC');
}

/** "Cmd" or "Ctrl", as the keyboard help writes it. */
export function modifierName(platform?: string): string {
  return isMac(platform) ? 'Cmd' : 'Ctrl';
}

/** Whether the event holds the shortcut modifier. */
export function hasModifier(event: KeyboardEvent | MouseEvent): boolean {
  return isMac() ? event.metaKey : event.ctrlKey;
}

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

/** Whether the key went to a place where the user types text. */
export function inTextField(event: Event): boolean {
  const target = event.target as HTMLElement | null;
  if (!target || !target.tagName) return false;
  if (target.tagName === 'TEXTAREA' || target.isContentEditable) return true;
  return target.tagName === 'INPUT' && !NON_TEXT_INPUTS.has((target as HTMLInputElement).type);
}
