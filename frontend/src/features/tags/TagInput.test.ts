import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { tag } from '../../test/records';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import TagInput from './TagInput.svelte';
import { tagInputDelays } from './tagInputState.svelte';

const harbour = tag(1, 'Harbour', { item_count: 2 });
const searchDelay = tagInputDelays.search;

beforeEach(() => {
  tagInputDelays.search = 0;
  transport.reset();
});

afterEach(() => {
  tagInputDelays.search = searchDelay;
  vi.useRealTimers();
  cleanup();
});

describe('TagInput', () => {
  it('a row pressed for longer than the field takes to close its list is still chosen', async () => {
    // On a busy machine the button can be held (or the page can lag) past the delay after which a
    // field that lost its focus closes its list: the press must not take the focus from the field.
    const onSelect = vi.fn();
    render(TagInput, { onSelect });
    const field = screen.getByRole('combobox', { name: 'Search or create tag' });
    transport.on('search_tags', [harbour]);
    await fireEvent.input(field, { target: { value: 'Har' } });
    const row = within(await screen.findByRole('listbox')).getByRole('option', { name: /Harbour/ });

    vi.useFakeTimers();
    // What the browser does with a press that is not prevented: the field loses its focus.
    if (await fireEvent.mouseDown(row)) await fireEvent.blur(field);
    await vi.advanceTimersByTimeAsync(tagInputDelays.blur * 3);
    await fireEvent.mouseUp(row);
    await fireEvent.click(row);

    expect(onSelect).toHaveBeenCalledWith(harbour);
  });
});
