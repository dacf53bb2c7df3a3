import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { tag } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import BulkTagDialog from './BulkTagDialog.svelte';
import { tagInputDelays } from './tagInputState.svelte';

const beach = tag(1, 'Beach', { color: '#06b6d4', item_count: 4 });
const family = tag(2, 'Family', { item_count: 0 });
const sunset = tag(3, 'Sunset', { color: '#f97316', item_count: 12 });

const range = (n: number) => Array.from({ length: n }, (_, i) => i + 1);
let errors: ReturnType<typeof vi.spyOn>;

const searchDelay = tagInputDelays.search;

beforeEach(() => {
  // The field searches at once, so that the tests wait on the search itself rather than a delay.
  tagInputDelays.search = 0;
  transport.reset();
  transport.on('get_tags', [beach, family, sunset]);
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  tagInputDelays.search = searchDelay;
  cleanup();
  vi.restoreAllMocks();
});

async function open(mediaIds: number[] = [10, 11]) {
  const onClose = vi.fn();
  const onComplete = vi.fn();
  const order: string[] = [];
  onClose.mockImplementation(() => order.push('close'));
  onComplete.mockImplementation(() => order.push('complete'));
  render(BulkTagDialog, { mediaIds, onClose, onComplete });
  const dialog = screen.getByRole('dialog', { name: 'Add Tags' });
  await waitFor(() => expect(dialog.textContent).not.toContain('Loading tags...'));
  return { onClose, onComplete, order, dialog };
}

/** A button of the "All tags" grid. */
const gridTag = (name: string) =>
  screen.getAllByRole('button').find((b) => b.classList.contains('tag') && b.textContent?.includes(name))!;
const applyButton = () => screen.getByRole('button', { name: /^(Add \d+ Tags?|Applying\.\.\.)$/ }) as HTMLButtonElement;
const chips = () => screen.queryAllByRole('button', { name: /^Remove tag / }).map((b) => b.getAttribute('aria-label'));

/** Types into the tag field, its search answered with `found`; resolves with the list once shown. */
async function search(text: string, found: unknown[]) {
  transport.on('search_tags', found);
  await fireEvent.input(screen.getByRole('combobox', { name: 'Search or create tag' }), { target: { value: text } });
  return screen.findByRole('listbox');
}

describe('BulkTagDialog', () => {
  it.each([
    [[10], 1, '1 item selected', 'Add 1 Tag'],
    [[10, 11], 2, '2 items selected', 'Add 2 Tags'],
  ])('with items %j and %i tags chosen the header and button read %j, %j', async (ids, chosen, header, label) => {
    await open(ids);
    expect(screen.getByText(header)).toBeTruthy();
    expect(applyButton().textContent).toBe('Add 0 Tags');
    expect(applyButton().disabled).toBe(true);
    for (const t of [beach, family].slice(0, chosen)) await fireEvent.click(gridTag(t.name));
    expect(applyButton().textContent).toBe(label);
  });

  it('lists every tag with its dot, count and colour; a click toggles it in and out of the chosen tags', async () => {
    await open();
    expect(screen.getByText('All tags')).toBeTruthy();
    const sunsetButton = gridTag('Sunset');
    expect(sunsetButton.textContent).toContain('12');
    expect(sunsetButton.style.getPropertyValue('--tag-color')).toBe('#f97316');
    expect(sunsetButton.querySelector('.dot')).toBeTruthy();
    expect(gridTag('Family').querySelector('.dot')).toBeNull();
    expect(screen.queryByText('Tags to add')).toBeNull();

    await fireEvent.click(sunsetButton);
    await fireEvent.click(gridTag('Beach'));
    expect(sunsetButton.getAttribute('aria-pressed')).toBe('true');
    expect(sunsetButton.textContent).toContain('✓');
    expect(chips()).toEqual(['Remove tag Sunset', 'Remove tag Beach']);
    await fireEvent.click(sunsetButton);
    expect(chips()).toEqual(['Remove tag Beach']);
    await fireEvent.click(screen.getByRole('button', { name: 'Remove tag Beach' }));
    expect(chips()).toEqual([]);
    expect(gridTag('Beach').getAttribute('aria-pressed')).toBe('false');
  });

  it('a tag chosen in the grid is not suggested again, and a tag made in the field is chosen', async () => {
    transport.on('create_tag', 9);
    await open();
    await fireEvent.click(gridTag('Beach'));
    const list = await search('a', [beach, family]);
    expect(within(list).getAllByRole('option').map((o) => o.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'Family 0 items',
      '+ Create "a"',
    ]);

    await search('Harbour', []);
    await fireEvent.click(await screen.findByRole('option', { name: '+ Create "Harbour"' }));
    await waitFor(() => expect(chips()).toEqual(['Remove tag Beach', 'Remove tag Harbour']));
    expect(transport.callsOf('get_tags')).toHaveLength(1);
  });

  it.each([
    ['99 pairs apply without progress', range(99), 1, false],
    ['100 pairs subscribe to the progress first', range(50), 2, true],
  ])('%s', async (_case, ids, tagCount, watched) => {
    let listening = false;
    let finish!: (v: unknown) => void;
    transport.on('add_tags_to_media_bulk', () => {
      listening = transport.listeners.get('bulk-progress')?.size === 1;
      transport.emit('bulk-progress', { operation: 'tags', processed: 1000, total: 2400 });
      return new Promise((resolve) => (finish = resolve));
    });
    const { onComplete, order } = await open(ids);
    for (const t of [beach, sunset].slice(0, tagCount)) await fireEvent.click(gridTag(t.name));
    await fireEvent.click(applyButton());
    await waitFor(() => expect(transport.callsOf('add_tags_to_media_bulk')).toHaveLength(1));
    expect(transport.callsOf('add_tags_to_media_bulk')[0]).toEqual({ mediaIds: ids, tagIds: [1, 3].slice(0, tagCount) });
    expect(listening).toBe(watched);
    expect(applyButton().textContent).toBe('Applying...');
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveProperty('disabled', true);
    expect(screen.queryByText('Adding tags... 1,000 / 2,400') !== null).toBe(watched);

    finish({ count: ids.length * tagCount, errors: [] });
    await waitFor(() => expect(order).toEqual(['complete', 'close']));
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(transport.listeners.get('bulk-progress')?.size ?? 0).toBe(0);
  });

  it('a failing apply shows the text and keeps the dialog and the chosen tags for another try', async () => {
    transport.on('add_tags_to_media_bulk', () => {
      throw 'Failed to bulk add tags: FOREIGN KEY constraint failed';
    });
    const { onClose, onComplete } = await open(range(60));
    await fireEvent.click(gridTag('Beach'));
    await fireEvent.click(gridTag('Sunset'));
    await fireEvent.click(applyButton());
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to bulk add tags: FOREIGN KEY constraint failed');
    expect([onClose, onComplete].map((f) => f.mock.calls.length)).toEqual([0, 0]);
    expect(chips()).toEqual(['Remove tag Beach', 'Remove tag Sunset']);
    expect(applyButton().disabled).toBe(false);
    expect(screen.queryByTestId('bulk-tag-progress')).toBeNull();
    expect(transport.listeners.get('bulk-progress')?.size ?? 0).toBe(0);
  });

  it('a failing tag load is only logged and leaves the invitation to create a tag', async () => {
    transport.on('get_tags', () => {
      throw 'Failed to get tags: disk I/O error';
    });
    await open();
    expect(screen.getByText('No tags yet. Type above to create your first tag.')).toBeTruthy();
    expect(errors).toHaveBeenCalledWith('Failed to load tags:', 'Failed to get tags: disk I/O error');
  });

  it('the suggestion under the pointer is the highlighted one, and Enter takes it rather than creating the typed text', async () => {
    transport.on('create_tag', 99);
    const { dialog } = await open();
    await search('sun', [sunset]);
    const field = within(dialog).getByRole('combobox');
    const row = screen.getByRole('option', { name: /Sunset/ });
    await fireEvent.mouseEnter(row);
    expect(row.getAttribute('aria-selected')).toBe('true');
    await fireEvent.keyDown(field, { key: 'Enter' });
    expect(transport.callsOf('create_tag')).toEqual([]);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('Escape closes it, except the Escape that closes the suggestion list', async () => {
    const { onClose, dialog } = await open();
    await search('sun', [sunset]);
    const field = within(dialog).getByRole('combobox');
    await fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.keyDown(field, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    await fireEvent.click(screen.getByText('All tags'));
    expect(onClose).toHaveBeenCalledTimes(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
