// The rules of the import dialog's file list, apart from the component: which of a device's files
// are shown, and how clicks, the check boxes and "select all" change the chosen ones.
import type { DeviceObject } from '../../lib/api';

export interface ListFilter {
  hideImported: boolean;
  importedIds: ReadonlySet<string>;
  sinceLastImport: boolean;
  // The device's last import as "YYYY-MM-DD HH:MM:SS", or null when there was none.
  lastImport: string | null;
}

// The files of the current view less those imported before (when hidden) and, with "since last
// import", less those not changed after it; a file without a date always stays.
export function shownFiles(
  view: 'scan' | 'browse',
  scanned: DeviceObject[],
  folderItems: DeviceObject[],
  filter: ListFilter,
): DeviceObject[] {
  let list = view === 'scan' ? scanned : folderItems.filter((o) => o.object_type === 'file');
  if (filter.hideImported && filter.importedIds.size > 0) list = list.filter((o) => !filter.importedIds.has(o.id));
  const since = filter.lastImport;
  if (filter.sinceLastImport && since) list = list.filter((o) => !o.date_modified || o.date_modified > since);
  return list;
}

export interface ListSelection {
  selected: Set<string>;
  // Index in the shown list of the last plain or Ctrl click, or -1.
  anchor: number;
}

export function toggled(selected: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(selected);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

// A click on the item at `index`: with Shift and an anchor, the range between them joins the
// selection and the anchor stays; any other click (Ctrl or plain) toggles the item and anchors there.
export function clickItem(
  state: ListSelection,
  shown: DeviceObject[],
  index: number,
  keys: { shift: boolean },
): ListSelection {
  if (keys.shift && state.anchor >= 0) {
    const selected = new Set(state.selected);
    const last = Math.min(Math.max(state.anchor, index), shown.length - 1);
    for (let i = Math.min(state.anchor, index); i <= last; i++) selected.add(shown[i].id);
    return { selected, anchor: state.anchor };
  }
  return { selected: toggled(state.selected, shown[index].id), anchor: index };
}

export function allShownSelected(selected: ReadonlySet<string>, shown: DeviceObject[]): boolean {
  return shown.length > 0 && shown.every((o) => selected.has(o.id));
}

// The select-all check box: empties the selection (and the anchor) when every shown item is
// chosen, else chooses every shown item.
export function toggleAll(state: ListSelection, shown: DeviceObject[]): ListSelection {
  if (allShownSelected(state.selected, shown)) return { selected: new Set(), anchor: -1 };
  return { selected: new Set(shown.map((o) => o.id)), anchor: state.anchor };
}
