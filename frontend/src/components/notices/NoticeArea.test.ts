import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import NoticeArea from './NoticeArea.svelte';
import { notices } from '../../lib/notices.svelte';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  for (const notice of notices.list) notices.dismiss(notice.id);
});

describe('NoticeArea', () => {
  it('asks in the application\'s own dialog, one question at a time, and never through the browser', async () => {
    const confirm = vi.spyOn(window, 'confirm');
    render(NoticeArea);
    const first = notices.ask('Delete 2 files?', { title: 'Delete from Disk?', confirmLabel: 'Delete', danger: true });
    const second = notices.ask('Clear the history?');
    const dialog = await screen.findByRole('dialog', { name: 'Delete from Disk?' });
    expect(dialog.textContent).toContain('Delete 2 files?');
    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await expect(first).resolves.toBe(true);
    await screen.findByRole('dialog', { name: 'Are you sure?' });
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await expect(second).resolves.toBe(false);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(confirm).not.toHaveBeenCalled();
  });

  it('shows a notice until it is dismissed or its time is up', async () => {
    vi.useFakeTimers();
    render(NoticeArea);
    notices.notify('Edits saved.');
    notices.notify('Failed to print: lp failed', 'error');
    await vi.advanceTimersByTimeAsync(0);
    const area = screen.getByRole('status');
    expect(area.textContent).toContain('Edits saved.');
    await fireEvent.click(screen.getAllByRole('button', { name: 'Dismiss' })[1]);
    expect(area.textContent).not.toContain('lp failed');
    await vi.advanceTimersByTimeAsync(6000);
    expect(area.textContent).not.toContain('Edits saved.');
  });
});
