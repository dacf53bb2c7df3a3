import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { tag } from '../../test/records';
import type { Tag } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import { SUGGESTION_LIMIT, TagInputState, tagInputDelays } from './tagInputState.svelte';
import { notices } from '../../lib/notices.svelte';

const beach = tag(1, 'Beach', { item_count: 4 });
const sunrise = tag(2, 'Sunrise');
const sunset = tag(3, 'Sunset', { color: '#f97316' });

let existing: number[];
let selected: Tag[];
let input: TagInputState;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  transport.reset();
  existing = [];
  selected = [];
  input = new TagInputState({ existingTagIds: () => existing, onSelect: (t) => selected.push(t) });
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  input.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Types `text` and lets the search run with `found` as the back end's answer. */
async function typeAndSearch(text: string, found: Tag[]) {
  transport.on('search_tags', found);
  input.setText(text);
  await vi.advanceTimersByTimeAsync(tagInputDelays.search);
}

const key = (name: string) => new KeyboardEvent('keydown', { key: name, cancelable: true });

function press(name: string): KeyboardEvent {
  const event = key(name);
  input.keydown(event);
  return event;
}

describe('suggestions and the create row', () => {
  it.each([
    ['a new name is offered for creation after the tags found', 'sun', [sunrise, sunset], [], ['Sunrise', 'Sunset'], true],
    ['a name found in another case offers no creation', 'bEACH ', [beach], [], ['Beach'], false],
    ['a tag the caller has is not suggested', 'sun', [sunrise, sunset], [3], ['Sunrise'], true],
    ['a left-out tag still blocks creating its name', 'sunset', [sunset], [3], [], false],
  ])('%s', async (_case, text, found, leftOut, suggested, offered) => {
    existing = leftOut;
    await typeAndSearch(text, found);
    expect(input.suggestions.map((t) => t.name)).toEqual(suggested);
    expect(input.createOffered).toBe(offered);
    expect(input.listShown).toBe(suggested.length > 0 || offered);
  });

  it('searches once, the trimmed text, after the last keystroke', async () => {
    transport.on('search_tags', [beach]);
    for (const text of ['b', 'be', ' bea ']) {
      input.setText(text);
      await vi.advanceTimersByTimeAsync(tagInputDelays.search - 1);
    }
    expect(transport.callsOf('search_tags')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(transport.callsOf('search_tags')).toEqual([{ query: 'bea', limit: SUGGESTION_LIMIT }]);
    expect(input.open).toBe(true);
    expect(input.highlighted).toBe(0);
  });

  it('emptying the text closes the list, and an answer to an older search is not shown', async () => {
    let answer!: (tags: Tag[]) => void;
    transport.on('search_tags', () => new Promise((resolve) => (answer = resolve)));
    input.setText('be');
    await vi.advanceTimersByTimeAsync(tagInputDelays.search);
    expect(input.searching).toBe(true);
    input.setText('  ');
    answer([beach]);
    await vi.advanceTimersByTimeAsync(0);
    expect(input.results).toEqual([]);
    expect(input.open).toBe(false);
    expect(input.searching).toBe(false);
  });

  it('a failed search is logged and leaves no results', async () => {
    await typeAndSearch('be', [beach]);
    transport.on('search_tags', () => {
      throw 'Failed to search tags: database is locked';
    });
    input.setText('bea');
    await vi.advanceTimersByTimeAsync(tagInputDelays.search);
    expect(input.results).toEqual([]);
    expect(errors).toHaveBeenCalledWith('Failed to search tags:', 'Failed to search tags: database is locked');
  });
});

describe('keys', () => {
  it('Down stops at the create row, Up goes back to no highlight', async () => {
    await typeAndSearch('sun', [sunrise, sunset]);
    const downs = [press('ArrowDown'), press('ArrowDown'), press('ArrowDown'), press('ArrowDown')];
    expect(downs.every((e) => e.defaultPrevented)).toBe(true);
    expect(input.highlighted).toBe(2);
    expect(input.createHighlighted).toBe(true);
    for (let i = 0; i < 4; i++) press('ArrowUp');
    expect(input.highlighted).toBe(-1);
  });

  it('Enter takes the highlighted suggestion and empties the field', async () => {
    await typeAndSearch('sun', [sunrise, sunset]);
    press('ArrowDown');
    expect(press('Enter').defaultPrevented).toBe(true);
    expect(selected).toEqual([sunset]);
    expect([input.text, input.results, input.open, input.highlighted]).toEqual(['', [], false, -1]);
    expect(transport.callsOf('create_tag')).toEqual([]);
  });

  it('Escape closes the list and keeps the key from the dialog; with the list closed it passes', async () => {
    await typeAndSearch('sun', [sunrise]);
    press('ArrowDown');
    expect(press('Escape').defaultPrevented).toBe(true);
    expect([input.open, input.highlighted]).toEqual([false, -1]);
    expect(press('Escape').defaultPrevented).toBe(false);
  });

  it('leaving the field closes the list a moment later; coming back reopens it', async () => {
    await typeAndSearch('sun', [sunrise]);
    input.blur();
    await vi.advanceTimersByTimeAsync(tagInputDelays.blur - 1);
    expect(input.open).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(input.open).toBe(false);
    input.focus();
    expect(input.open).toBe(true);
  });
});

describe('what Enter takes', () => {
  const family = tag(4, 'Family');

  it('the first suggestion that holds the typed text is highlighted, so Enter takes it; a new tag is a step of its own', async () => {
    transport.on('create_tag', 43);
    await typeAndSearch('Fam', [family]);
    expect(input.highlighted).toBe(0);
    press('Enter');
    expect(selected).toEqual([family]);
    expect(transport.callsOf('create_tag')).toEqual([]);

    await typeAndSearch('Fam', [family]);
    press('ArrowDown');
    expect(input.createHighlighted).toBe(true);
    press('Enter');
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.callsOf('create_tag')).toEqual([{ tag: { name: 'Fam' } }]);
  });

  it('Enter pressed before the search answered waits for the answer', async () => {
    transport.on('search_tags', [family]);
    input.setText('Fam');
    press('Enter');
    await vi.advanceTimersByTimeAsync(0);
    expect(selected).toEqual([family]);
    expect(transport.callsOf('create_tag')).toEqual([]);
  });

  it('a suggestion that does not hold the typed text is not highlighted', async () => {
    await typeAndSearch('sea', [beach]);
    expect(input.highlighted).toBe(-1);
  });
});

describe('creating', () => {
  it('Enter right after typing a new name searches at once, then creates it without colour and selects it, with no search after', async () => {
    transport.on('create_tag', 42);
    transport.on('search_tags', []);
    input.setText(' Harbour ');
    press('Enter');
    await vi.advanceTimersByTimeAsync(tagInputDelays.search);
    expect(transport.callsOf('create_tag')).toEqual([{ tag: { name: 'Harbour' } }]);
    expect(selected).toEqual([expect.objectContaining({ id: 42, name: 'Harbour', color: null, item_count: 0 })]);
    expect(selected[0].created_at).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    expect(transport.callsOf('search_tags')).toHaveLength(1);
    expect(input.text).toBe('');
  });

  it('runs one creation at a time, and a failure is told with the taken name', async () => {
    const notify = vi.spyOn(notices, 'notify').mockImplementation(() => {});
    let fail!: (reason: unknown) => void;
    transport.on('create_tag', () => new Promise((_, reject) => (fail = reject)));
    await typeAndSearch('Harbour', []);
    press('Enter');
    await input.create();
    expect(transport.callsOf('create_tag')).toHaveLength(1);
    expect(input.creating).toBe(true);
    fail(new Error('Failed to create tag: UNIQUE constraint failed: tags.name'));
    await vi.advanceTimersByTimeAsync(0);
    expect(input.creating).toBe(false);
    expect(selected).toEqual([]);
    expect(input.text).toBe('Harbour');
    expect(notify).toHaveBeenCalledWith('Failed to create tag: A tag named "Harbour" already exists', 'error');
  });

  it('nothing is created for a name that a tag found has: Enter takes that tag', async () => {
    await typeAndSearch('beach', [beach]);
    press('Enter');
    await input.create();
    expect(transport.callsOf('create_tag')).toEqual([]);
    expect(selected).toEqual([beach]);
  });
});
