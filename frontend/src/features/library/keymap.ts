// The keyboard shortcuts of the library page and the detail view: one table that the page's key
// handler acts on and the keyboard help lists. Rows without a binding are handled elsewhere (the
// grid's own keys, the viewer) and are here only for the help; bindings without help text act
// but are not listed.

/** What the library page does for its shortcuts. */
export type ShortcutAction =
  | 'toggleHelp'
  | 'closeTopmost'
  | 'runDiagnosis'
  | 'focusSearch'
  | 'openDuplicates'
  | 'openExport'
  | 'openSlideshowSettings'
  | 'openBulkTags'
  | 'toggleFavorite'
  | 'confirmHide';

/**
 * Where a binding acts: `anywhere`, even while typing in a text field; `outsideText`, not while
 * typing; `letters`, not while typing, without Alt, and only when no overlay holds the letter keys.
 */
export type ShortcutScope = 'anywhere' | 'outsideText' | 'letters';

export interface KeyBinding {
  /** `event.key` values, lower-cased; several are alternatives. */
  keys: string[];
  /** Whether the shortcut modifier must be held (true) or must not be (false); unset, either. */
  modifier?: boolean;
  /** The same for Shift. */
  shift?: boolean;
  scope: ShortcutScope;
  needsSelection?: boolean;
  /** Whether the key keeps its default action (Escape still reaches the focused element). */
  keepDefault?: boolean;
  action: ShortcutAction;
}

export interface Shortcut {
  /** The help's category and row; none for a shortcut the help does not list. */
  help?: {
    category: string;
    /** Key caps; several caps of one row are alternatives. `mod` is "Cmd" or "Ctrl". */
    caps: (mod: string) => string[];
    description: string;
  };
  binding?: KeyBinding;
}

const row = (category: string, caps: string[] | ((mod: string) => string[]), description: string) => ({
  category,
  caps: typeof caps === 'function' ? caps : () => caps,
  description,
});

export const keymap: Shortcut[] = [
  // Handled by the grid.
  { help: row('Navigation', ['Arrow Keys'], 'Navigate grid') },
  { help: row('Navigation', ['Home', 'End'], 'Jump to first/last item') },
  { help: row('Navigation', ['Page Up', 'Page Down'], 'Navigate by page') },
  { help: row('Navigation', ['Enter', 'Space'], 'Open selected item') },
  { help: row('Selection', (mod) => [`${mod}+A`], 'Select all items') },
  { help: row('Selection', (mod) => [`${mod}+Click`], 'Toggle item selection') },
  { help: row('Selection', ['Shift+Click'], 'Range selection') },
  { help: row('Selection', ['Shift+Arrow'], 'Extend selection') },
  // The grid clears its selection; the page closes its topmost overlay.
  {
    help: row('Selection', ['Escape'], 'Clear selection / Close dialogs'),
    binding: { keys: ['escape'], scope: 'anywhere', keepDefault: true, action: 'closeTopmost' },
  },
  {
    help: row('Actions', ['F'], 'Toggle favorite'),
    binding: { keys: ['f'], modifier: false, scope: 'letters', needsSelection: true, action: 'toggleFavorite' },
  },
  {
    help: row('Actions', ['T'], 'Add tags to selected'),
    binding: { keys: ['t'], modifier: false, scope: 'letters', needsSelection: true, action: 'openBulkTags' },
  },
  {
    help: row('Actions', ['E'], 'Export selected items'),
    binding: { keys: ['e'], modifier: false, scope: 'letters', needsSelection: true, action: 'openExport' },
  },
  {
    help: row('Actions', ['P'], 'Start slideshow'),
    binding: { keys: ['p'], modifier: false, scope: 'letters', action: 'openSlideshowSettings' },
  },
  {
    help: row('Actions', ['Delete'], 'Hide selected from library'),
    binding: { keys: ['delete', 'backspace'], scope: 'letters', needsSelection: true, action: 'confirmHide' },
  },
  // With or without the modifier; with Shift too it is the diagnosis below, which comes first.
  {
    help: row('Actions', ['D'], 'Open duplicate manager'),
    binding: { keys: ['d'], scope: 'letters', action: 'openDuplicates' },
  },
  {
    help: row('Search & Help', (mod) => [`${mod}+F`], 'Focus search'),
    binding: { keys: ['f'], modifier: true, shift: false, scope: 'anywhere', action: 'focusSearch' },
  },
  {
    help: row('Search & Help', ['?'], 'Show/hide this help'),
    binding: { keys: ['?'], scope: 'outsideText', action: 'toggleHelp' },
  },
  // Handled by the viewer.
  { help: row('Detail View', ['Left', 'Right'], 'Navigate between items') },
  { help: row('Detail View', ['F'], 'Toggle favorite') },
  { help: row('Detail View', ['Escape'], 'Close detail view') },
  // The missing-thumbnail diagnosis, for support; not in the help.
  { binding: { keys: ['d'], modifier: true, shift: true, scope: 'anywhere', action: 'runDiagnosis' } },
];

export interface HelpCategory {
  name: string;
  rows: { keys: string[]; description: string }[];
}

/** The help's categories in the order of their first row, each with its rows in table order. */
export function helpCategories(mod: string): HelpCategory[] {
  const categories = new Map<string, HelpCategory>();
  for (const { help } of keymap) {
    if (!help) continue;
    let category = categories.get(help.category);
    if (!category) categories.set(help.category, (category = { name: help.category, rows: [] }));
    category.rows.push({ keys: help.caps(mod), description: help.description });
  }
  return [...categories.values()];
}

/** The state of the page and the key that a binding is matched against. */
export interface KeyContext {
  key: string;
  modifier: boolean;
  shift: boolean;
  alt: boolean;
  typing: boolean;
  lettersActive: boolean;
  hasSelection: boolean;
}

function scopeAllows(scope: ShortcutScope, context: KeyContext): boolean {
  if (scope === 'anywhere') return true;
  if (scope === 'outsideText') return !context.typing;
  return !context.typing && context.lettersActive && !context.alt;
}

function matches(binding: KeyBinding, context: KeyContext): boolean {
  return (
    binding.keys.includes(context.key.toLowerCase()) &&
    (binding.modifier === undefined || binding.modifier === context.modifier) &&
    (binding.shift === undefined || binding.shift === context.shift) &&
    (!binding.needsSelection || context.hasSelection) &&
    scopeAllows(binding.scope, context)
  );
}

// The letter keys are the fallback: a binding that acts anywhere or outside text wins over them.
const SCOPE_ORDER: ShortcutScope[] = ['anywhere', 'outsideText', 'letters'];
const bindings = keymap
  .flatMap(({ binding }) => (binding ? [binding] : []))
  .sort((a, b) => SCOPE_ORDER.indexOf(a.scope) - SCOPE_ORDER.indexOf(b.scope));

/** The binding that a key acts on, or null. */
export function bindingFor(context: KeyContext): KeyBinding | null {
  return bindings.find((binding) => matches(binding, context)) ?? null;
}
