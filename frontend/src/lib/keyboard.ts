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

// Set while a closing dialog or viewer gives the focus back, so that a focus handler can tell a
// return from a new arrival (the grid selects its first item only on the latter).
let returning = false;

/** Gives the focus back to `element` (what had it before a dialog opened). */
export function returnFocus(element: HTMLElement): void {
  returning = true;
  try {
    element.focus({ preventScroll: true });
  } finally {
    returning = false;
  }
}

export function isFocusReturn(): boolean {
  return returning;
}

/**
 * Where the focus goes back to when what had it is gone: the list (marked `data-focus-home`) of
 * `place` (an open dialog), else that dialog itself; without a place (or once it is closed too),
 * the page's list outside every dialog. Null when there is none.
 */
export function focusHome(place: HTMLElement | null): HTMLElement | null {
  if (place?.isConnected) return place.querySelector<HTMLElement>('[data-focus-home]') ?? place;
  const lists = document.querySelectorAll<HTMLElement>('[data-focus-home]');
  return [...lists].find((list) => !list.closest('[role="dialog"]')) ?? null;
}

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), video[controls], [tabindex]:not([tabindex="-1"])';

/**
 * Keeps Tab inside a modal `container`: from its last control to its first, and Shift+Tab from
 * the first (or from the container itself) to the last.
 */
export function keepTabInside(event: KeyboardEvent, container: HTMLElement): void {
  if (event.key !== 'Tab') return;
  const controls = [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[hidden]'));
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const active = document.activeElement;
  const outside = !controls.includes(active as HTMLElement);
  if (event.shiftKey && (active === first || outside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || (outside && !container.contains(active)))) {
    event.preventDefault();
    first.focus();
  }
}
