import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { transport } from '../../test/fakeTransport';

vi.mock('../../lib/framework', async () => (await import('../../test/fakeTransport')).fakeFramework());

import TrashView from './TrashView.svelte';

function trashOf(count: number) {
  transport.on('get_trashed_media', () =>
    Array.from({ length: count }, (_, i) => ({
      id: i + 1,
      file_name: `clip${i + 1}.mp4`,
      file_path: `/v/clip${i + 1}.mp4`,
      media_type: 'video',
      date_taken: null,
      deleted_at: i === 0 ? null : '2024-05-01 12:00:00',
      thumbnail_generated: false,
    })),
  );
  transport.on('get_trash_count', count);
  transport.on('get_thumbnail_data', () => {
    throw 'Thumbnail not found';
  });
}

beforeEach(() => transport.reset());
afterEach(() => cleanup());

const button = (name: string) => screen.queryByRole('button', { name });

describe('TrashView', () => {
  it('an empty trash says so and offers no Empty Trash', async () => {
    trashOf(0);
    render(TrashView, { onClose: vi.fn() });
    await screen.findByText('Trash is empty');
    expect(screen.getByText('Deleted items will appear here')).toBeTruthy();
    expect(button('Empty Trash')).toBeNull();
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('🗑️ Trash (0 items)');
  });

  it('shows each item with its video badge and deletion time, and the selection tools once selected', async () => {
    trashOf(2);
    render(TrashView, { onClose: vi.fn() });
    const cell = await screen.findByRole('button', { name: /clip2\.mp4/ });
    expect(cell.textContent).toContain('Video');
    expect(cell.textContent).toContain('Deleted ');
    expect(screen.getByRole('button', { name: /clip1\.mp4/ }).textContent).not.toContain('Deleted');
    expect(button('Restore')).toBeNull();

    await fireEvent.click(cell);
    expect(cell.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByText('1 selected')).toBeTruthy();
    expect(button('Restore')).toBeTruthy();
    expect(button('Select All')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /clip1\.mp4/ }));
    expect(button('Deselect All')).toBeTruthy();
  });

  it('for one item the confirmations speak of one file and one item', async () => {
    trashOf(1);
    render(TrashView, { onClose: vi.fn() });
    await fireEvent.click(await screen.findByRole('button', { name: /clip1\.mp4/ }));

    await fireEvent.click(screen.getByRole('button', { name: 'Delete from Disk' }));
    const remove = screen.getByRole('dialog', { name: 'DELETE FILES FROM DISK?' });
    expect(remove.textContent).toContain('permanently delete 1 file from your hard drive');
    await fireEvent.click(within(remove).getByRole('button', { name: 'Cancel' }));

    await fireEvent.click(screen.getByRole('button', { name: 'Empty Trash' }));
    const empty = screen.getByRole('dialog', { name: 'Empty Trash?' });
    expect(empty.textContent).toContain('remove all 1 item from your library');
  });

  it('the plural for more than one', async () => {
    trashOf(2);
    render(TrashView, { onClose: vi.fn() });
    await screen.findByRole('button', { name: /clip1\.mp4/ });
    await fireEvent.click(screen.getByRole('button', { name: 'Select All' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Delete from Disk' }));
    expect(screen.getByRole('dialog', { name: 'DELETE FILES FROM DISK?' }).textContent).toContain('delete 2 files from');
  });

  it('a failed load offers to try again', async () => {
    transport.on('get_trashed_media', () => {
      throw 'Database error: locked';
    });
    transport.on('get_trash_count', 0);
    render(TrashView, { onClose: vi.fn() });
    await screen.findByText('Failed to load trash: Database error: locked');
    trashOf(0);
    await fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await screen.findByText('Trash is empty');
  });
});
