// The rules of the import dialog's file list, apart from the component: which of a device's files
// are shown, and how clicks, the check boxes and "select all" change the chosen ones.
import type { DeviceObject } from '../../lib/api';
import { counted } from '../../lib/counts';

export interface ListFilter {
  hideImported: boolean;
  importedIds: ReadonlySet<string>;
  sinceLastImport: boolean;
  // The device's last import as "YYYY-MM-DD HH:MM:SS", or null when there was none.
  lastImport: string | null;
}

// The files of the current view, the newest first (those without a date after them, in the
// device's order).
export function viewFiles(view: 'scan' | 'browse', scanned: DeviceObject[], folderItems: DeviceObject[]): DeviceObject[] {
  const files = view === 'scan' ? [...scanned] : folderItems.filter((o) => o.object_type === 'file');
  return files.sort((a, b) => {
    if (!a.date_modified || !b.date_modified) return Number(!a.date_modified) - Number(!b.date_modified);
    return a.date_modified < b.date_modified ? 1 : a.date_modified > b.date_modified ? -1 : 0;
  });
}

const hiddenAsImported = (o: DeviceObject, filter: ListFilter) => filter.hideImported && filter.importedIds.has(o.id);
const hiddenAsOlder = (o: DeviceObject, filter: ListFilter) =>
  filter.sinceLastImport && !!filter.lastImport && !!o.date_modified && o.date_modified <= filter.lastImport;

// The files of the current view less those imported before (when hidden) and, with "since last
// import", less those not changed after it; a file without a date always stays.
export function shownFiles(
  view: 'scan' | 'browse',
  scanned: DeviceObject[],
  folderItems: DeviceObject[],
  filter: ListFilter,
): DeviceObject[] {
  return viewFiles(view, scanned, folderItems).filter((o) => !hiddenAsImported(o, filter) && !hiddenAsOlder(o, filter));
}

// What the list says when it shows none of the view's `files`: that there are none, or that the
// filters hide them, why, and which box shows them.
export function emptyListText(view: 'scan' | 'browse', files: DeviceObject[], filter: ListFilter): string {
  if (files.length === 0) return view === 'scan' ? 'No media files found on this device.' : 'No media files in this folder.';
  const imported = files.filter((o) => hiddenAsImported(o, filter)).length;
  const older = files.length - imported;
  const one = files.length === 1;
  const these = `${one ? 'The' : 'All'} ${counted(files.length, 'file')} ${view === 'scan' ? 'on this device' : 'in this folder'}`;
  const boxes = [imported > 0 && '"Hide imported"', older > 0 && '"Since last import"'].filter(Boolean).join(' and ');
  const untick = `Untick ${boxes} to show ${one ? 'it' : 'them'}.`;
  if (older === 0) return `${these} ${one ? 'was' : 'were'} imported before and ${one ? 'is' : 'are'} hidden. ${untick}`;
  if (imported === 0) return `${these} ${one ? 'is' : 'are'} older than the last import and ${one ? 'is' : 'are'} hidden. ${untick}`;
  return `${these} are hidden: ${imported} imported before, ${older} older than the last import. ${untick}`;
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
