import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';
import { duplicateGroup, duplicateMember as member } from '../../test/records';
import type { DuplicateGroup } from '../../lib/api';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import DuplicateManager from './DuplicateManager.svelte';

function backEnd(groups: DuplicateGroup[], pending: number) {
  transport.on('get_duplicate_stats', {
    total_groups: groups.length,
    unresolved_groups: groups.length,
    total_duplicates: 1,
    potential_space_savings: 2560,
  });
  transport.on('get_duplicate_groups', groups);
  transport.on('get_phash_pending_count', pending);
  transport.on('get_thumbnail_data', ({ mediaId }: Record<string, unknown>) => {
    if (mediaId === 2) throw 'Thumbnail not found';
    return 'data:image/jpeg;base64,AAAA';
  });
}

beforeEach(() => transport.reset());
afterEach(() => cleanup());

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('DuplicateManager', () => {
  it('loads while hidden, and each showing reloads', async () => {
    backEnd([], 0);
    const view = render(DuplicateManager, { show: false, onClose: vi.fn() });
    await waitFor(() => expect(transport.callsOf('get_phash_pending_count')).toHaveLength(1));
    expect(screen.queryByRole('dialog')).toBeNull();
    await view.rerender({ show: true });
    await waitFor(() => expect(transport.callsOf('get_duplicate_stats')).toHaveLength(2));
    expect(screen.getByRole('dialog', { name: 'Duplicate Detection' })).toBeTruthy();
  });

  it('with nothing pending and no groups: hashing is done, removal is off, and it says how to scan', async () => {
    backEnd([], 0);
    render(DuplicateManager, { show: true, onClose: vi.fn() });
    await waitFor(() => expect(button('All Hashes Computed').disabled).toBe(true));
    expect(screen.getByText('No duplicate groups found. Run "Find Duplicates" to scan your library.')).toBeTruthy();
    expect(button('Move to Trash').disabled).toBe(true);
    expect(button('Clear Results').disabled).toBe(true);
  });

  it('shows the statistics, the threshold, the group list and the cards of the first group', async () => {
    backEnd(
      [
        duplicateGroup(10, [
          member(1, { is_keeper: true, has_exif: true, file_size: 2048, date_taken: '2023-07-04 10:00:00' }),
          member(2, { is_favorite: true, file_size: 512 }),
        ]),
        duplicateGroup(20, [member(4), member(5)], { match_type: 'similar', similarity_score: 0 }),
      ],
      3,
    );
    render(DuplicateManager, { show: true, onClose: vi.fn() });
    await screen.findByText('Duplicate Groups (2)');
    await waitFor(() => expect(button('Compute Hashes (3 pending)').disabled).toBe(false));
    expect(screen.getByText('2.5 KB')).toBeTruthy();
    expect(screen.getByText('Threshold: 2 (strict)')).toBeTruthy();
    await fireEvent.input(screen.getByRole('slider'), { target: { value: '6' } });
    expect(screen.getByText('Threshold: 6 (loose)')).toBeTruthy();

    const entries = within(screen.getByRole('list', { name: 'Duplicate groups' })).getAllByRole('button');
    expect(entries.map((e) => e.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      '2 items exact 100% similar',
      '2 items similar',
    ]);

    const [keeper, copy] = screen.getAllByTestId('duplicate-member');
    expect(keeper.textContent).toContain('KEEP');
    expect(keeper.textContent).toContain('EXIF');
    expect(keeper.textContent).toContain(new Date(2023, 6, 4).toLocaleDateString());
    expect(within(keeper).queryByRole('button', { name: 'Set as Keeper' })).toBeNull();
    await waitFor(() => expect(copy.textContent).toContain('No Preview'));
    expect(copy.textContent).toContain('*');
    expect(copy.textContent).toContain('512 B');
    expect(within(copy).getByRole('button', { name: 'Set as Keeper' })).toBeTruthy();

    await fireEvent.click(within(copy).getByRole('checkbox'));
    expect(button('Delete 1 from Disk')).toBeTruthy();
  });

  it('groups that a scan finds are brought into view; a reload of groups already shown is not', async () => {
    // jsdom lays nothing out and has no scrolling: the calls are recorded.
    const shown: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      shown.push(this.textContent ?? '');
    };
    backEnd([], 0);
    render(DuplicateManager, { show: true, onClose: vi.fn() });
    await screen.findByText('No duplicate groups found. Run "Find Duplicates" to scan your library.');
    transport.on('find_duplicates', { groups_found: 1, total_duplicates: 1, errors: [] });
    backEnd([duplicateGroup(10, [member(1, { is_keeper: true }), member(2)])], 0);
    await fireEvent.click(button('Find Duplicates'));
    transport.emit('duplicate-scan-complete', { groups_found: 1, total_duplicates: 1, errors: [] });
    await screen.findByText('Duplicate Groups (1)');
    await waitFor(() => expect(shown).toEqual(['Duplicate Groups (1)']));
    transport.on('set_duplicate_keeper', null);
    await fireEvent.click(button('Set as Keeper'));
    await waitFor(() => expect(transport.callsOf('get_duplicate_groups').length).toBeGreaterThan(2));
    expect(shown).toEqual(['Duplicate Groups (1)']);
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it('closes from the close button and the backdrop, not from a click inside', async () => {
    backEnd([], 0);
    const onClose = vi.fn();
    render(DuplicateManager, { show: true, onClose });
    await fireEvent.click(await screen.findByText('Step 1: Compute Hashes'));
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.click(button('Close'));
    await fireEvent.click(screen.getByRole('dialog').parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
