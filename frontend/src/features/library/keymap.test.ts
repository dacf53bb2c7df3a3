// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { bindingFor, helpCategories, type KeyContext } from './keymap';

const idle: KeyContext = {
  key: '',
  modifier: false,
  shift: false,
  alt: false,
  typing: false,
  lettersActive: true,
  hasSelection: true,
};

describe('the library keymap', () => {
  // [case, the key and the state that differ from an idle page with a selection, the action or null]
  it.each<[string, Partial<KeyContext>, string | null]>([
    ['? toggles the help', { key: '?', shift: true }, 'toggleHelp'],
    ['? while typing is text', { key: '?', typing: true }, null],
    ['Escape closes overlays even while typing', { key: 'Escape', typing: true }, 'closeTopmost'],
    ['modifier+Shift+D runs the diagnosis even while typing', { key: 'D', modifier: true, shift: true, typing: true }, 'runDiagnosis'],
    ['modifier+F focuses the search even while typing', { key: 'f', modifier: true, typing: true }, 'focusSearch'],
    ['modifier+Shift+F does nothing', { key: 'F', modifier: true, shift: true }, null],
    ['D opens the duplicates', { key: 'd' }, 'openDuplicates'],
    ['modifier+D opens the duplicates too', { key: 'd', modifier: true }, 'openDuplicates'],
    ['D needs no selection', { key: 'd', hasSelection: false }, 'openDuplicates'],
    ['F toggles the favourite', { key: 'f' }, 'toggleFavorite'],
    ['F without a selection does nothing', { key: 'f', hasSelection: false }, null],
    ['Shift+E exports', { key: 'E', shift: true }, 'openExport'],
    ['modifier+E does nothing', { key: 'e', modifier: true }, null],
    ['T adds tags', { key: 't' }, 'openBulkTags'],
    ['P opens the slideshow settings without a selection', { key: 'p', hasSelection: false }, 'openSlideshowSettings'],
    ['modifier+P does nothing', { key: 'p', modifier: true }, null],
    ['Delete asks to hide', { key: 'Delete' }, 'confirmHide'],
    ['Backspace asks to hide', { key: 'Backspace', modifier: true }, 'confirmHide'],
    ['letters do nothing with Alt', { key: 'f', alt: true }, null],
    ['letters do nothing while typing', { key: 't', typing: true }, null],
    ['letters do nothing while an overlay holds them', { key: 'p', lettersActive: false }, null],
    ['other keys do nothing', { key: 'x' }, null],
  ])('%s', (_, differences, action) => {
    expect(bindingFor({ ...idle, ...differences })?.action ?? null).toBe(action);
  });

  it('writes the modifier into the help caps and lists the diagnosis nowhere', () => {
    const rows = helpCategories('Cmd').flatMap((category) => category.rows);
    expect(rows.find((row) => row.description === 'Select all items')?.keys).toEqual(['Cmd+A']);
    expect(rows.some((row) => row.keys.some((key) => key.includes('Shift+D')))).toBe(false);
  });
});
