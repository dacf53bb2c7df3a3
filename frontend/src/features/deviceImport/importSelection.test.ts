// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { DeviceObject } from '../../lib/api';
import { clickItem, emptyListText, shownFiles, toggleAll, toggled, type ListFilter, type ListSelection } from './importSelection';

const file = (id: string, date_modified: string | null = null): DeviceObject => ({
  id,
  name: id,
  object_type: 'file',
  media_type: 'photo',
  size: 1,
  date_modified,
  parent_id: null,
});
const folder = (id: string): DeviceObject => ({ ...file(id), object_type: 'folder' });

const noFilter: ListFilter = { hideImported: false, importedIds: new Set(), sinceLastImport: false, lastImport: null };
const items = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((id) => file(id));

type Step = ['click' | 'ctrl' | 'shift' | 'check' | 'all', number];

function run(steps: Step[], shown: DeviceObject[] = items): ListSelection {
  let s: ListSelection = { selected: new Set(), anchor: -1 };
  for (const [kind, i] of steps) {
    if (kind === 'check') s = { selected: toggled(s.selected, shown[i].id), anchor: s.anchor };
    else if (kind === 'all') s = toggleAll(s, shown);
    else s = clickItem(s, shown, i, { shift: kind === 'shift' });
  }
  return s;
}

describe('choosing files', () => {
  it.each<[string, Step[], string[], number]>([
    // steps, chosen ids (sorted), anchor
    ['a click chooses the item and anchors there', [['click', 2]], ['c'], 2],
    ['a second click on it lets it go', [['click', 2], ['click', 2]], [], 2],
    ['plain clicks add up, each toggling its item', [['click', 1], ['click', 4]], ['b', 'e'], 4],
    ['ctrl+click toggles and moves the anchor', [['click', 1], ['ctrl', 3], ['ctrl', 1]], ['d'], 1],
    ['shift+click adds the range from the anchor, which stays', [['click', 1], ['shift', 4]], ['b', 'c', 'd', 'e'], 1],
    ['shift+click upwards adds from the smaller index', [['click', 5], ['shift', 3]], ['d', 'e', 'f'], 5],
    ['shift+click adds to what was chosen before', [['ctrl', 0], ['ctrl', 2], ['shift', 4]], ['a', 'c', 'd', 'e'], 2],
    ['shift+click never removes within the range', [['click', 1], ['click', 3], ['click', 3], ['shift', 1]], ['b', 'c', 'd'], 3],
    ['shift+click without an anchor toggles like a click', [['shift', 3]], ['d'], 3],
    ['the check box toggles without moving the anchor', [['click', 1], ['check', 5], ['shift', 3]], ['b', 'c', 'd', 'f'], 1],
    ['select all chooses every shown item', [['click', 1], ['all', 0]], ['a', 'b', 'c', 'd', 'e', 'f', 'g'], 1],
    ['select all when all are chosen empties and drops the anchor', [['all', 0], ['all', 0]], [], -1],
    ['shift+click after emptying by select all anchors anew', [['click', 1], ['all', 0], ['all', 0], ['shift', 3]], ['d'], 3],
  ])('%s', (_, steps, chosen, anchor) => {
    const s = run(steps);
    expect([...s.selected].sort()).toEqual(chosen);
    expect(s.anchor).toBe(anchor);
  });

  it('select all counts only the shown items', () => {
    // With imported files hidden, the hidden ones are neither chosen nor needed for "all chosen".
    const shown = shownFiles('scan', items, [], { ...noFilter, hideImported: true, importedIds: new Set(['a', 'b']) });
    let s: ListSelection = { selected: new Set(), anchor: -1 };
    s = toggleAll(s, shown);
    expect([...s.selected].sort()).toEqual(['c', 'd', 'e', 'f', 'g']);
    s = toggleAll(s, shown);
    expect(s.selected.size).toBe(0);
  });
});

describe('files shown', () => {
  const dated = [
    file('old', '2026-03-01 10:00:00'),
    file('same', '2026-03-02 08:30:00'),
    file('new', '2026-03-02 08:30:01'),
    file('undated'),
    file('imported', '2026-04-01 00:00:00'),
  ];
  const ids = (list: DeviceObject[]) => list.map((o) => o.id);

  // The newest first; files without a date after them, in the device's order.
  it.each<[string, Partial<ListFilter>, string[]]>([
    ['no filter shows every file by date', {}, ['imported', 'new', 'same', 'old', 'undated']],
    ['hide imported leaves out imported ids', { hideImported: true, importedIds: new Set(['imported', 'old']) }, ['new', 'same', 'undated']],
    ['imported ids stay while hide imported is off', { importedIds: new Set(['imported']) }, ['imported', 'new', 'same', 'old', 'undated']],
    ['since last import keeps newer and undated files', { sinceLastImport: true, lastImport: '2026-03-02 08:30:00' }, ['imported', 'new', 'undated']],
    ['since last import without a last import hides nothing', { sinceLastImport: true, lastImport: null }, ['imported', 'new', 'same', 'old', 'undated']],
    ['a last import is ignored while the box is off', { lastImport: '2026-03-02 08:30:00' }, ['imported', 'new', 'same', 'old', 'undated']],
    [
      'both filters at once',
      { hideImported: true, importedIds: new Set(['imported']), sinceLastImport: true, lastImport: '2026-03-02 08:30:00' },
      ['new', 'undated'],
    ],
  ])('%s', (_, filter, expected) => {
    expect(ids(shownFiles('scan', dated, [], { ...noFilter, ...filter }))).toEqual(expected);
  });

  it('browsing shows the files of the folder listing, not its folders or the scan', () => {
    const listing = [folder('sub'), file('x'), file('y')];
    expect(ids(shownFiles('browse', dated, listing, noFilter))).toEqual(['x', 'y']);
    expect(ids(shownFiles('scan', dated, listing, noFilter))).toEqual(['imported', 'new', 'same', 'old', 'undated']);
  });

  // What the list says when it shows nothing: why, when the device has files that a filter hides.
  const card = Array.from({ length: 13 }, (_, i) => file(`f${i}`, '2026-03-01 10:00:00'));
  const all13 = new Set(card.map((o) => o.id));
  it.each<[string, DeviceObject[], Partial<ListFilter>, 'scan' | 'browse', string]>([
    ['a device without files', [], {}, 'scan', 'No media files found on this device.'],
    ['a folder without files', [], {}, 'browse', 'No media files in this folder.'],
    [
      'every file imported before',
      card,
      { hideImported: true, importedIds: all13, sinceLastImport: true, lastImport: '2026-03-02 00:00:00' },
      'scan',
      'All 13 files on this device were imported before and are hidden. Untick "Hide imported" to show them.',
    ],
    [
      'the one file of a folder imported before',
      [file('a')],
      { hideImported: true, importedIds: new Set(['a']) },
      'browse',
      'The 1 file in this folder was imported before and is hidden. Untick "Hide imported" to show it.',
    ],
    [
      'files older than the last import',
      card,
      { sinceLastImport: true, lastImport: '2026-03-02 00:00:00' },
      'scan',
      'All 13 files on this device are older than the last import and are hidden. Untick "Since last import" to show them.',
    ],
    [
      'some of each',
      [file('a', '2026-01-01 00:00:00'), file('b', '2026-01-01 00:00:00'), file('c', '2026-01-01 00:00:00')],
      { hideImported: true, importedIds: new Set(['a']), sinceLastImport: true, lastImport: '2026-03-02 00:00:00' },
      'scan',
      'All 3 files on this device are hidden: 1 imported before, 2 older than the last import. Untick "Hide imported" and "Since last import" to show them.',
    ],
  ])('%s', (_, files, filter, view, text) => {
    expect(emptyListText(view, files, { ...noFilter, ...filter })).toBe(text);
  });
});
