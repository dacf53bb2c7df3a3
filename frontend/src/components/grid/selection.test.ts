// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { Selection } from './selection.svelte';

type Step = ['click' | 'ctrl' | 'shift' | 'toggle' | 'key' | 'ctrlKey' | 'shiftKey', number];

function run(steps: Step[]) {
  const s = new Selection();
  for (const [kind, index] of steps) {
    if (kind === 'click') s.click(index, { ctrl: false, shift: false });
    else if (kind === 'ctrl') s.click(index, { ctrl: true, shift: false });
    else if (kind === 'shift') s.click(index, { ctrl: false, shift: true });
    else if (kind === 'toggle') s.toggle(index);
    else if (kind === 'key') s.moveFocus(index, { ctrl: false, shift: false });
    else if (kind === 'ctrlKey') s.moveFocus(index, { ctrl: true, shift: false });
    else s.moveFocus(index, { ctrl: false, shift: true });
  }
  return s;
}

describe('selection', () => {
  it.each<[string, Step[], number[], number, number]>([
    // steps, selected in order of joining, focus, anchor
    ['a click selects one cell', [['click', 4]], [4], 4, 4],
    ['a second click replaces it', [['click', 4], ['click', 6]], [6], 6, 6],
    ['shift+click adds the range from the anchor', [['click', 4], ['shift', 7]], [4, 5, 6, 7], 7, 4],
    ['shift+click upwards adds from the smaller index', [['click', 7], ['shift', 4]], [7, 4, 5, 6], 4, 7],
    ['shift+click without an anchor selects the cell alone', [['shift', 5]], [5], 5, 5],
    ['shift+click adds to what ctrl+click picked', [['ctrl', 1], ['ctrl', 10], ['shift', 12]], [1, 10, 11, 12], 12, 10],
    ['ctrl+click toggles and moves the anchor', [['click', 2], ['ctrl', 5], ['ctrl', 2]], [5], 2, 2],
    ['the check mark toggles one cell and leaves the others', [['click', 2], ['toggle', 3], ['toggle', 8]], [2, 3, 8], 8, 8],
    ['an arrow key selects the new cell alone', [['click', 2], ['key', 3]], [3], 3, 3],
    ['ctrl+arrow moves the focus only', [['click', 2], ['ctrlKey', 3]], [2], 3, 2],
    ['shift+arrow after ctrl+arrow selects from the anchor', [['click', 2], ['ctrlKey', 3], ['shiftKey', 4]], [2, 3, 4], 4, 2],
    ['shift+arrow replaces the selection by the range', [['ctrl', 9], ['ctrl', 2], ['shiftKey', 0]], [0, 1, 2], 0, 2],
  ])('%s', (_, steps, selected, focus, anchor) => {
    const s = run(steps);
    expect(s.indices()).toEqual(selected);
    expect(s.focus).toBe(focus);
    expect(s.anchor).toBe(anchor);
  });

  it('shift+arrow without an anchor starts the range at the old focus and keeps that start', () => {
    const s = new Selection();
    s.focus = 5;
    s.moveFocus(6, { ctrl: false, shift: true });
    s.moveFocus(7, { ctrl: false, shift: true });
    expect(s.indices()).toEqual([5, 6, 7]);
  });

  it('deselecting keeps focus and anchor for the next range', () => {
    const s = run([['click', 3], ['shift', 5]]);
    s.deselectAll();
    expect([s.size, s.focus, s.anchor]).toEqual([0, 5, 3]);
  });

  it('select all and clear', () => {
    const s = run([['click', 3]]);
    s.selectAll(100_000);
    expect(s.size).toBe(100_000);
    expect(s.first()).toBe(0);
    s.clear();
    expect([s.size, s.focus, s.anchor]).toEqual([0, -1, -1]);
  });
});
