// The keyboard shortcuts of the library page and the detail view, as the help lists them.

export interface ShortcutRow {
  /** Key caps; several caps of one row are alternatives. */
  keys: string[];
  description: string;
}

export interface ShortcutCategory {
  name: string;
  rows: ShortcutRow[];
}

export function shortcutTable(mod: string): ShortcutCategory[] {
  return [
    {
      name: 'Navigation',
      rows: [
        { keys: ['Arrow Keys'], description: 'Navigate grid' },
        { keys: ['Home', 'End'], description: 'Jump to first/last item' },
        { keys: ['Page Up', 'Page Down'], description: 'Navigate by page' },
        { keys: ['Enter', 'Space'], description: 'Open selected item' },
      ],
    },
    {
      name: 'Selection',
      rows: [
        { keys: [`${mod}+A`], description: 'Select all items' },
        { keys: [`${mod}+Click`], description: 'Toggle item selection' },
        { keys: ['Shift+Click'], description: 'Range selection' },
        { keys: ['Shift+Arrow'], description: 'Extend selection' },
        { keys: ['Escape'], description: 'Clear selection / Close dialogs' },
      ],
    },
    {
      name: 'Actions',
      rows: [
        { keys: ['F'], description: 'Toggle favorite' },
        { keys: ['T'], description: 'Add tags to selected' },
        { keys: ['E'], description: 'Export selected items' },
        { keys: ['P'], description: 'Start slideshow' },
        { keys: ['Delete'], description: 'Hide selected from library' },
        { keys: ['D'], description: 'Open duplicate manager' },
      ],
    },
    {
      name: 'Search & Help',
      rows: [
        { keys: [`${mod}+F`], description: 'Focus search' },
        { keys: ['?'], description: 'Show/hide this help' },
      ],
    },
    {
      name: 'Detail View',
      rows: [
        { keys: ['Left', 'Right'], description: 'Navigate between items' },
        { keys: ['F'], description: 'Toggle favorite' },
        { keys: ['Escape'], description: 'Close detail view' },
      ],
    },
  ];
}
